/*
 * Makes sample notes and writes them to a new SQLite file. A Writer is used in a fixed order: its
 * constructor creates the table, opens a transaction and prepares the insert, Add runs that insert
 * for one note, and Finish commits and then builds the indexes. CreateNotesDatabase goes through
 * the whole sequence. If Finish is not reached, closing the connection rolls the rows back and
 * leaves an empty table.
 */
#include "demo_db.h"

#include <sqlite3.h>

#include <filesystem>

#include "db/error.h"
#include "db/utf16.h"

namespace qel::demo {

namespace {

// Code and message describe the connection's latest call, so this must run before any other call
// on it.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw db::Error(sqlite3_extended_errcode(db), what + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, sql);
}

}  // namespace

db::Bytes Utf16Le(std::string_view utf8) {
  const std::string wide = db::Utf8ToUtf16Le(utf8);
  return db::Bytes(wide.begin(), wide.end());
}

// The notes depend on `count` alone, which must not be negative. For i = 9 the note has id 10,
// class 3, time 45002.25 and the last sample.
std::vector<Note> DemoNotes(int count) {
  static const char* const kSamples[] = {
      "Called the customer about the delivery date; they agreed to Thursday.",
      "Café crème à la façade: naïve coöperation, Ångström, Øre, Straße.",
      "会議のメモ：来週の予定を確認しました。顧客との打ち合わせは金曜日です。",
      "Party planning 🎉 went well 😀 — cake 🎂 ordered for Friday.",
      "Ελληνικά, русский текст, עברית, العربية: notes from the field trip.",
  };
  std::vector<Note> notes;
  notes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Note n;
    n.note_id = i + 1;
    n.class_id = i % 7 + 1;
    n.time_stamp = 45000.0 + i * 0.25;
    // It takes at least five notes to get both the NULL and the empty body.
    if (i == 3) {
      n.body = std::nullopt;  // a NULL body
    } else if (i == 4) {
      n.body = db::Bytes();  // an empty body
    } else {
      std::string text = "Note " + std::to_string(i + 1) + ". ";
      text += kSamples[i % 5];
      // True for i = 10, 107 and 204, which get 80, 200 and 320 repeats.
      if (i % 97 == 10) {
        // Long bodies, several pieces each: 10 to 60 KB of UTF-16LE.
        const int repeats = 80 + (i % 5) * 60;
        for (int r = 0; r < repeats; ++r) text += " " + std::string(kSamples[(i + r) % 5]);
      }
      n.body = Utf16Le(text);
    }
    notes.push_back(std::move(n));
  }
  return notes;
}

struct detail::Writer::State {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
};

detail::Writer::Writer(const std::string& path, std::string_view note_text_type) : s_(new State) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    delete s_;
    throw db::Error(SQLITE_CANTOPEN, "\"" + path + "\" exists already");
  }
  if (sqlite3_open_v2(path.c_str(), &s_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. A failed open usually
    // still yields a handle that has to be closed.
    std::string msg = sqlite3_errmsg(s_->db);
    sqlite3_close(s_->db);
    delete s_;
    throw db::Error(SQLITE_CANTOPEN, "cannot create \"" + path + "\": " + msg);
  }
  const std::string create = "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, " +
                             std::string("NoteText ") + std::string(note_text_type) + ")";
  Exec(s_->db, create.c_str());
  // One transaction spans all the inserts; otherwise each would be committed to disk on its own.
  Exec(s_->db, "BEGIN");
  if (sqlite3_prepare_v2(s_->db, "INSERT INTO notes VALUES (?1, ?2, ?3, ?4)", -1, &s_->insert,
                         nullptr) != SQLITE_OK) {
    Fail(s_->db, "prepare");
  }
}

detail::Writer::~Writer() {
  // sqlite3_close refuses while a statement is still open, so the insert is finalized first.
  sqlite3_finalize(s_->insert);
  sqlite3_close(s_->db);
  delete s_;
}

void detail::Writer::Add(const Note& n) {
  sqlite3_stmt* st = s_->insert;
  auto bind_int = [st](int i, const std::optional<std::int64_t>& v) {
    v ? sqlite3_bind_int64(st, i, *v) : sqlite3_bind_null(st, i);
  };
  bind_int(1, n.note_id);
  bind_int(2, n.class_id);
  n.time_stamp ? sqlite3_bind_double(st, 3, *n.time_stamp) : sqlite3_bind_null(st, 3);
  if (n.body && n.body->empty()) {
    sqlite3_bind_zeroblob(st, 4, 0);  // a null data pointer would bind NULL
  } else if (n.body) {
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so the body must stay alive
    // until the step is done. The next Add binds all four parameters anew before it steps.
    sqlite3_bind_blob64(st, 4, n.body->data(), n.body->size(), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(st, 4);
  }
  if (sqlite3_step(st) != SQLITE_DONE) Fail(s_->db, "insert");
  sqlite3_reset(st);
}

void detail::Writer::Finish() {
  // Call this once, after the last Add: a second COMMIT would fail with no transaction open.
  // Building the indexes afterwards spares each insert from updating them.
  Exec(s_->db, "COMMIT");
  Exec(s_->db, "CREATE INDEX NoteID ON notes(NoteID)");
  Exec(s_->db, "CREATE INDEX ClassID ON notes(ClassID)");
  Exec(s_->db, "CREATE INDEX Time_stamp ON notes(Time_stamp)");
}

void CreateNotesDatabase(const std::string& path, const std::vector<Note>& notes,
                         std::string_view note_text_type) {
  detail::Writer w(path, note_text_type);
  for (const Note& n : notes) w.Add(n);
  w.Finish();
}

}  // namespace qel::demo
