#include "db/sqlite/sqlite_provider.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "db/adodb.h"
#include "db/utf16.h"

namespace qel::db {

namespace {

// ---------------------------------------------------------------------------
// Small pieces

// The folder of the database file, when this user cannot write in it.
std::optional<std::filesystem::path> UnwritableFolder(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::filesystem::path folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) folder = ".";
  if (access(folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return folder;
}

[[noreturn]] void ThrowEngine(sqlite3* db) {
  const int code = sqlite3_extended_errcode(db);
  std::string text = sqlite3_errmsg(db);
  // The engine writes its journal (the write-ahead log and its index, or a
  // rollback journal) in files beside the database, so a database that may be
  // written in a folder that may not cannot be changed; the engine's own words
  // speak only of a read-only database.
  if ((code & 0xFF) == SQLITE_READONLY || (code & 0xFF) == SQLITE_CANTOPEN) {
    if (UnwritableFolder(db)) {
      text +=
          " (the folder that holds the database file is not writable by this user, and the "
          "engine must create its journal files beside the file: its write-ahead log "
          "\"-wal\" and \"-shm\", or \"-journal\"; make the folder writable, or copy the "
          "file into a writable one)";
    }
  }
  throw Error(code, std::move(text));
}

constexpr std::int64_t kServerObjectExists = 2714;

// The server's refusal of a CREATE TABLE whose name is taken, in place of the
// engine's "table x already exists"; returns for any other error.
void ThrowServerWordsForExistingTable(sqlite3* db) {
  constexpr std::string_view kPrefix = "table ", kSuffix = " already exists";
  const std::string_view text = sqlite3_errmsg(db);
  if (text.size() <= kPrefix.size() + kSuffix.size() || text.substr(0, kPrefix.size()) != kPrefix ||
      text.substr(text.size() - kSuffix.size()) != kSuffix) {
    return;
  }
  std::string_view name =
      text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  throw Error(kServerObjectExists,
              "There is already an object named '" + std::string(name) + "' in the database.");
}

// Numbers and texts the server gives for the refusals this provider imitates.
constexpr std::int64_t kServerObjectNotFound = 15248;
constexpr std::int64_t kServerNameInUse = 15335;
constexpr std::int64_t kServerIndexExists = 1913;
constexpr std::int64_t kServerSyntax = 102;

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
        SQLITE_OK) {
      ThrowEngine(db);
    }
  }
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(db_, o.db_);
    std::swap(st_, o.st_);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(st_); }

  sqlite3_stmt* get() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }

  // Steps once: true for a row, false when done. The statement is reset on
  // failure, so that no statement is left holding a transaction open.
  bool Step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(st_);
    ThrowEngine(db_);
  }
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

std::string ColumnText(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i))
           : std::string();
}

// The journal mode that `pragma` (a query or a change of it) reports, in
// lower case; "" when it fails.
std::string JournalMode(sqlite3* db, const char* pragma) {
  sqlite3_stmt* st = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    mode = LowerAscii(ColumnText(st, 0));
  }
  sqlite3_finalize(st);
  return mode;
}

int PageSize(sqlite3* db) {
  Stmt st(db, "PRAGMA page_size");
  const int size = st.Step() ? sqlite3_column_int(st.get(), 0) : 0;
  return size > 0 ? size : 4096;
}

Value ColumnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value::Integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value::Real(sqlite3_column_double(st, i));
    case SQLITE_TEXT:
      return Value::Text(ColumnText(st, i));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      return Value::Binary(Bytes(p, p + sqlite3_column_bytes(st, i)));
    }
    default:
      return Value();
  }
}

// Binds bytes; an empty string stays an empty value (a null pointer would bind NULL).
void BindBytes(sqlite3_stmt* st, int i, const Bytes& b) {
  if (b.empty()) {
    sqlite3_bind_zeroblob(st, i, 0);
  } else {
    sqlite3_bind_blob64(st, i, b.data(), b.size(), SQLITE_STATIC);
  }
}

void BindValue(sqlite3_stmt* st, int i, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      sqlite3_bind_null(st, i);
      break;
    case Value::Kind::kInteger:
      sqlite3_bind_int64(st, i, v.AsInteger());
      break;
    case Value::Kind::kReal:
      sqlite3_bind_double(st, i, v.AsReal());
      break;
    case Value::Kind::kText:
      sqlite3_bind_text64(st, i, v.AsText().data(), v.AsText().size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case Value::Kind::kBinary:
      BindBytes(st, i, v.AsBinary());
      break;
  }
}

// Length of the longest prefix of `s` (at most `max` bytes) that ends on a
// character boundary; at least one whole character when `max` > 0.
std::size_t Utf8Prefix(std::string_view s, std::size_t max) {
  if (max >= s.size()) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  if (n == 0 && max > 0) {  // one character longer than max: take it whole
    n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Statements the server understands and the engine does not

// A tiny scanner over T-SQL text: blanks, words, 'strings', [names].
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void SkipBlanks() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool AtEnd() {
    SkipBlanks();
    return i_ >= s_.size();
  }
  // Consumes `word` (case-insensitive) when it comes next as a whole word.
  bool Word(std::string_view word) {
    SkipBlanks();
    if (s_.size() - i_ < word.size()) return false;
    if (Upper(s_.substr(i_, word.size())) != Upper(word)) return false;
    const std::size_t end = i_ + word.size();
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_'))
      return false;
    i_ = end;
    return true;
  }
  bool Char(char c) {
    SkipBlanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // 'text' or N'text', a doubled quote standing for itself.
  std::optional<std::string> String() {
    SkipBlanks();
    std::size_t j = i_;
    if (j < s_.size() && (s_[j] == 'N' || s_[j] == 'n')) ++j;
    if (j >= s_.size() || s_[j] != '\'') return std::nullopt;
    std::string out;
    for (++j; j < s_.size(); ++j) {
      if (s_[j] == '\'') {
        if (j + 1 < s_.size() && s_[j + 1] == '\'') {
          out.push_back('\'');
          ++j;
          continue;
        }
        i_ = j + 1;
        return out;
      }
      out.push_back(s_[j]);
    }
    return std::nullopt;
  }
  // A name: [bracketed], "quoted" or bare.
  std::optional<std::string> Name() {
    SkipBlanks();
    if (i_ >= s_.size()) return std::nullopt;
    const char open = s_[i_];
    if (open == '[' || open == '"') {
      const char close = open == '[' ? ']' : '"';
      std::string out;
      for (std::size_t j = i_ + 1; j < s_.size(); ++j) {
        if (s_[j] == close) {
          if (j + 1 < s_.size() && s_[j + 1] == close) {
            out.push_back(close);
            ++j;
            continue;
          }
          i_ = j + 1;
          return out;
        }
        out.push_back(s_[j]);
      }
      return std::nullopt;
    }
    std::size_t j = i_;
    while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_' ||
                             s_[j] == '#' || s_[j] == '@' || s_[j] == '$')) {
      ++j;
    }
    if (j == i_) return std::nullopt;
    std::string out(s_.substr(i_, j - i_));
    i_ = j;
    return out;
  }
  std::string_view Rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

struct RenameCall {
  std::string objname;
  std::string newname;
};

// Recognises "[EXEC[UTE]] sp_rename" with named or positional arguments.
// Returns nullopt when the text is not a call of sp_rename at all.
std::optional<RenameCall> ParseRename(std::string_view sql) {
  Scanner sc(sql);
  if (!sc.Word("EXEC")) sc.Word("EXECUTE");
  if (!sc.Word("sp_rename") && !sc.Word("dbo.sp_rename")) return std::nullopt;
  std::optional<std::string> args[3];
  int position = 0;
  for (int n = 0; n < 3 && !sc.AtEnd(); ++n) {
    if (n > 0 && !sc.Char(',')) break;
    int slot = position;
    sc.SkipBlanks();
    if (sc.Char('@')) {
      if (sc.Word("objname")) {
        slot = 0;
      } else if (sc.Word("newname")) {
        slot = 1;
      } else if (sc.Word("objtype")) {
        slot = 2;
      } else {
        throw Error(kServerSyntax, "sp_rename: unknown parameter.");
      }
      if (!sc.Char('=')) throw Error(kServerSyntax, "Incorrect syntax near '@'.");
    }
    std::optional<std::string> v = sc.String();
    if (!v) throw Error(kServerSyntax, "Incorrect syntax near 'sp_rename'.");
    args[slot] = std::move(v);
    position = slot + 1;
  }
  sc.Char(';');
  if (!sc.AtEnd()) throw Error(kServerSyntax, "Incorrect syntax near 'sp_rename'.");
  if (!args[0] || !args[1]) {
    throw Error(201,
                "Procedure or function 'sp_rename' expects parameters '@objname' and "
                "'@newname', which were not supplied.");
  }
  if (args[2] && !EqualsNoCase(*args[2], "OBJECT")) {
    throw Error(kServerObjectNotFound,
                "Either the parameter @objname is ambiguous or the claimed @objtype (" + *args[2] +
                    ") is wrong.");
  }
  return RenameCall{std::move(*args[0]), std::move(*args[1])};
}

struct CreateIndex {
  bool unique = false;
  std::string name;
  std::string table;
  std::string rest;  // from the table's column list to the end
};

std::optional<CreateIndex> ParseCreateIndex(std::string_view sql) {
  Scanner sc(sql);
  if (!sc.Word("CREATE")) return std::nullopt;
  CreateIndex ci;
  ci.unique = sc.Word("UNIQUE");
  if (!sc.Word("CLUSTERED")) sc.Word("NONCLUSTERED");
  if (!sc.Word("INDEX")) return std::nullopt;
  std::optional<std::string> name = sc.Name();
  if (!name || !sc.Word("ON")) return std::nullopt;
  std::optional<std::string> table = sc.Name();
  if (!table) return std::nullopt;
  ci.name = std::move(*name);
  ci.table = std::move(*table);
  ci.rest = std::string(sc.Rest());
  return ci;
}

// An index's name on the server is unique per table; in the engine it is unique
// per database. An index whose name is already taken by another table's index
// gets the suffix "~n"; its name as the server knows it is the part before.
std::string LogicalIndexName(const std::string& engine_name) {
  const std::size_t tilde = engine_name.rfind('~');
  if (tilde == std::string::npos || tilde + 1 == engine_name.size()) return engine_name;
  for (std::size_t i = tilde + 1; i < engine_name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(engine_name[i]))) return engine_name;
  }
  return engine_name.substr(0, tilde);
}

// ---------------------------------------------------------------------------
// Connection

// While it lives, every commit of the connection waits until the log is on
// the disk, with all that was committed before; then rows are stored again
// without waiting (see OpenSqlite).
class SyncedCommits {
 public:
  explicit SyncedCommits(sqlite3* db) : db_(db) {
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  }
  ~SyncedCommits() { sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr); }
  SyncedCommits(const SyncedCommits&) = delete;
  SyncedCommits& operator=(const SyncedCommits&) = delete;

 private:
  sqlite3* db_;
};

class SqliteRecordset;

class SqliteConnection : public ConnectionImpl {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    // Only possible while no other connection has the file open; otherwise the
    // last of them to close finds the mode it set and leaves it.
    if (!restore_mode_.empty()) {
      sqlite3_exec(db_, ("PRAGMA journal_mode=" + restore_mode_).c_str(), nullptr, nullptr,
                   nullptr);
    }
    sqlite3_close_v2(db_);
  }

  // The journal mode to put back when the connection is released.
  void RestoreJournalModeOnClose(std::string mode) { restore_mode_ = std::move(mode); }

  sqlite3* db() const { return db_; }

  // Recordsets register while open, so that a write can make them give up
  // the blob handles they read through (an open handle keeps a read
  // transaction open, and the write would not commit at once).
  void Register(SqliteRecordset* rs) { recordsets_.push_back(rs); }
  void Unregister(SqliteRecordset* rs) { std::erase(recordsets_, rs); }
  void ReleaseReads();

  void Execute(std::string_view sql) override {
    ReleaseReads();
    const SyncedCommits synced(db_);
    if (std::optional<RenameCall> rename = ParseRename(sql)) return Rename(*rename);
    if (std::optional<CreateIndex> ci = ParseCreateIndex(sql)) return MakeIndex(*ci);
    RunAll(sql);
  }

  std::unique_ptr<RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                               int lock_type) override;

 private:
  std::string restore_mode_;
  // Runs every statement of `sql` in turn, discarding any rows.
  void RunAll(std::string_view sql) {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail) != SQLITE_OK) {
        ThrowServerWordsForExistingTable(db_);
        ThrowEngine(db_);
      }
      if (st == nullptr) break;  // only blanks or comments left
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) ThrowEngine(db_);
      p = tail;
    }
  }

  // Name of the table or view called `name` in any case, if there is one.
  std::optional<std::string> FindTable(const std::string& name) {
    Stmt st(db_,
            "SELECT name FROM sqlite_master WHERE type IN ('table','view') AND "
            "name = ?1 COLLATE NOCASE");
    st.Bind(1, name);
    if (!st.Step()) return std::nullopt;
    return ColumnText(st.get(), 0);
  }

  void Rename(const RenameCall& call) {
    const std::optional<std::string> from = FindTable(call.objname);
    if (!from) {
      throw Error(kServerObjectNotFound,
                  "Either the parameter @objname is ambiguous or the claimed @objtype "
                  "(OBJECT) is wrong.");
    }
    if (FindTable(call.newname)) {
      throw Error(kServerNameInUse, "Error: The new name '" + call.newname +
                                        "' is already in use as a object name and would "
                                        "cause a duplicate that is not permitted.");
    }
    RunAll("ALTER TABLE " + QuoteIdentifier(*from) + " RENAME TO " + QuoteIdentifier(call.newname));
  }

  void MakeIndex(const CreateIndex& ci) {
    std::vector<std::string> taken;  // engine names of every index in the database
    bool on_table = false;
    {
      Stmt st(db_, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index'");
      while (st.Step()) {
        std::string name = ColumnText(st.get(), 0);
        if (EqualsNoCase(ColumnText(st.get(), 1), ci.table) &&
            EqualsNoCase(LogicalIndexName(name), ci.name)) {
          on_table = true;
        }
        taken.push_back(std::move(name));
      }
    }
    if (on_table) {
      throw Error(kServerIndexExists,
                  "The operation failed because an index or statistics "
                  "with name '" +
                      ci.name + "' already exists on table '" + ci.table + "'.");
    }
    auto is_taken = [&](const std::string& n) {
      return std::any_of(taken.begin(), taken.end(),
                         [&](const std::string& t) { return EqualsNoCase(t, n); });
    };
    std::string engine_name = ci.name;
    for (int n = 1; is_taken(engine_name); ++n) engine_name = ci.name + "~" + std::to_string(n);
    RunAll(std::string("CREATE ") + (ci.unique ? "UNIQUE " : "") + "INDEX " +
           QuoteIdentifier(engine_name) + " ON " + QuoteIdentifier(ci.table) + ci.rest);
  }

  sqlite3* db_;
  std::vector<SqliteRecordset*> recordsets_;
};

// ---------------------------------------------------------------------------
// Recordset
//
// The read cursor is keyed by rowid: each move runs one short statement that
// fetches the next row's plain columns. The statement stays stepped until the
// row's first long value is opened, so that the row's plain values and its
// body come from one read transaction. Long values are read in pieces through
// an incremental blob handle, held from the first piece to the last. Both are
// given up early whenever the connection writes (ReleaseReads). So no
// statement or read transaction stays open across a write, and rows stored
// through another recordset on the same connection commit at once.

class SqliteRecordset : public RecordsetImpl {
 public:
  SqliteRecordset(SqliteConnection& conn, std::string_view source, bool writable)
      : conn_(conn), db_(conn.db()) {
    // The column list, with declared types, comes from the table itself; an
    // unknown table fails here with the engine's own text.
    {
      Stmt probe(db_, "SELECT * FROM " + QuoteIdentifier(source) + " LIMIT 0");
      // A step makes the engine check its schema against the file, so that a
      // change made through another connection (a nested run) is seen here.
      probe.Step();
      sqlite3_stmt* st = probe.get();
      const int n = sqlite3_column_count(st);
      for (int i = 0; i < n; ++i) {
        const char* decl = sqlite3_column_decltype(st, i);
        Column c;
        c.name = sqlite3_column_name(st, i);
        c.ado_type = SqliteDeclaredTypeToAdo(decl ? decl : "");
        c.is_long = IsLongType(c.ado_type);
        c.is_text = IsCharacterType(c.ado_type);
        columns_.push_back(std::move(c));
      }
      const char* table = sqlite3_column_table_name(st, 0);
      table_ = table ? table : std::string(source);
    }

    std::string list;
    for (const Column& c : columns_) {
      list += ", ";
      list += c.is_long ? "typeof(" + QuoteIdentifier(c.name) + ")" : QuoteIdentifier(c.name);
    }
    next_ = Stmt(db_, "SELECT rowid" + list + " FROM " + QuoteIdentifier(table_) +
                          " WHERE rowid > ?1 ORDER BY rowid LIMIT 1");
    row_.resize(columns_.size());
    chunks_.resize(columns_.size());

    if (writable) {
      std::string names, params;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        names += (i ? ", " : "") + QuoteIdentifier(columns_[i].name);
        params += (i ? ", ?" : "?") + std::to_string(i + 1);
      }
      insert_ = Stmt(db_, "INSERT INTO " + QuoteIdentifier(table_) + " (" + names + ") VALUES (" +
                              params + ")");
      new_row_.resize(columns_.size());
    }
    Fetch(std::numeric_limits<std::int64_t>::min());
    conn_.Register(this);
  }

  ~SqliteRecordset() override {
    ReleaseReads();
    conn_.Unregister(this);
  }

  // Gives up the blob handle; the next piece reopens it where reading stopped.
  void CloseBlob() {
    sqlite3_blob_close(blob_);
    blob_ = nullptr;
  }

  // Ends the fetch of the current row; its values stay as they were read.
  void EndFetch() {
    if (fetching_) next_.Reset();
    fetching_ = false;
  }

  // Gives up whatever keeps a read transaction open, before the connection writes.
  void ReleaseReads() {
    CloseBlob();
    EndFetch();
  }

  bool Eof() override { return eof_; }

  void MoveNext() override {
    if (eof_) throw NoCurrentRow();
    Fetch(rowid_);
  }

  void Close() override {
    ReleaseReads();
    next_ = Stmt();
    insert_ = Stmt();
  }

  void AddNew() override {
    if (!insert_) {
      throw Error(errc::kNotSupported,
                  "Current Recordset does not support updating. This may be a limitation of "
                  "the provider, or of the selected locktype.");
    }
    for (NewValue& v : new_row_) v = NewValue();
    adding_ = true;
  }

  void Update() override {
    if (!adding_) return;
    sqlite3_stmt* st = insert_.get();
    for (std::size_t i = 0; i < new_row_.size(); ++i) {
      NewValue& v = new_row_[i];
      const int param = static_cast<int>(i + 1);
      if (!v.appended) {
        BindValue(st, param, v.value);
      } else if (columns_[i].is_text) {
        v.decoder.Finish(v.text);
        sqlite3_bind_text64(st, param, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        BindBytes(st, param, v.bytes);
      }
    }
    adding_ = false;  // a refused row is not kept for a second try
    conn_.ReleaseReads();
    insert_.Step();
    insert_.Reset();
    for (NewValue& v : new_row_) v = NewValue();
  }

  int FieldIndex(std::string_view name) override {
    // Callers nearly always spell the name as the table does, and the engine
    // allows no two names that differ in case only: the exact match first.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].name == name) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (EqualsNoCase(columns_[i].name, name)) return static_cast<int>(i);
    }
    throw Error(errc::kItemNotFound,
                "Item cannot be found in the collection corresponding to the requested name or "
                "ordinal.");
  }

  int FieldType(int index) override { return columns_[index].ado_type; }

  Value GetValue(int index) override {
    if (adding_) return new_row_[index].value;
    if (eof_) throw NoCurrentRow();
    if (!columns_[index].is_long) return row_[index];
    if (row_[index].IsNull()) return Value();
    Stmt st(db_, "SELECT " + QuoteIdentifier(columns_[index].name) + " FROM " +
                     QuoteIdentifier(table_) + " WHERE rowid = ?1");
    sqlite3_bind_int64(st.get(), 1, rowid_);
    return st.Step() ? ColumnValue(st.get(), 0) : Value();
  }

  void SetValue(int index, const Value& value) override {
    if (!adding_) {
      throw Error(errc::kNotSupported,
                  "The row must be begun with AddNew before its values are set.");
    }
    new_row_[index] = NewValue();
    new_row_[index].value = value;
  }

  Value GetChunk(int index, long length) override {
    if (eof_) throw NoCurrentRow();
    if (length < 0)
      throw Error(3001,
                  "Arguments are of the wrong type, are out of acceptable "
                  "range, or are in conflict with one another.");
    const Column& col = columns_[index];
    Chunk& ch = chunks_[index];
    if (ch.done) return Value();
    if (!col.is_long) {
      // A plain value already fetched with the row, handed out in pieces.
      const Value& v = row_[index];
      if (v.IsNull()) {
        ch.done = true;
        return Value();
      }
      if (ch.started && ch.offset >= ValueSize(v)) {
        ch.done = true;
        return Value();
      }
      ch.started = true;
      return Slice(v, ch, static_cast<std::size_t>(length));
    }
    if (row_[index].IsNull()) {  // typeof() said 'null'
      ch.done = true;
      return Value();
    }
    if (ch.started && ch.offset >= ch.size) {
      ch.done = true;
      return Value();
    }
    if (blob_ == nullptr || blob_column_ != index) {
      CloseBlob();
      if (sqlite3_blob_open(db_, "main", table_.c_str(), col.name.c_str(), rowid_, 0, &blob_) !=
          SQLITE_OK) {
        CloseBlob();
        ThrowEngine(db_);
      }
      blob_column_ = index;
      ch.size = static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
      EndFetch();  // the handle holds the row's read transaction from here
    }
    ch.started = true;
    const std::size_t left = ch.size - ch.offset;
    const std::size_t want = static_cast<std::size_t>(length);
    // The engine lets a byte column hold a text value, which a server would
    // not. Its bytes are those of the text's wide form, as the server would
    // have stored it: the text's characters as UTF-16LE, read in pieces of at
    // most `length` bytes (half as many bytes of UTF-8, each of which gives at
    // most two).
    const bool text_in_bytes = !col.is_text && row_[index].AsInteger() == kStoredAsText;
    Value piece;
    if (col.is_text || text_in_bytes) {
      const std::size_t want_utf8 = text_in_bytes ? std::max<std::size_t>(want / 2, 1) : want;
      // Up to three bytes more, so that the piece can end on a whole character.
      std::string text(std::min(want_utf8 + 3, left), '\0');
      ReadBlob(text.data(), text.size(), ch.offset);
      text.resize(Utf8Prefix(text, want_utf8));
      ch.offset += text.size();
      if (text_in_bytes) {
        const std::string wide = Utf8ToUtf16Le(text);
        piece = Value::Binary(Bytes(wide.begin(), wide.end()));
      } else {
        piece = Value::Text(std::move(text));
      }
    } else {
      Bytes bytes(std::min(want, left));
      ReadBlob(bytes.data(), bytes.size(), ch.offset);
      ch.offset += bytes.size();
      piece = Value::Binary(std::move(bytes));
    }
    if (ch.offset >= ch.size) CloseBlob();  // nothing left to read through it
    return piece;
  }

  void AppendChunk(int index, const Value& piece) override {
    if (!adding_) {
      throw Error(errc::kNotSupported,
                  "The row must be begun with AddNew before pieces are appended.");
    }
    NewValue& v = new_row_[index];
    if (piece.IsNull()) return;
    v.appended = true;
    const bool to_text = columns_[index].is_text;
    if (piece.kind() == Value::Kind::kBinary) {
      const Bytes& b = piece.AsBinary();
      if (to_text) {
        v.decoder.Append(b.data(), b.size(), v.text);  // the bytes are UTF-16LE code units
      } else {
        v.bytes.insert(v.bytes.end(), b.begin(), b.end());
      }
    } else if (piece.kind() == Value::Kind::kText) {
      if (to_text) {
        v.text += piece.AsText();
      } else {
        const std::string wide = Utf8ToUtf16Le(piece.AsText());
        v.bytes.insert(v.bytes.end(), wide.begin(), wide.end());
      }
    } else {
      throw Error(3001, "AppendChunk takes a piece of text or bytes.");
    }
  }

 private:
  struct Column {
    std::string name;
    int ado_type = adVariant;
    bool is_long = false;
    bool is_text = false;
  };
  // How the current row keeps a long value (row_ holds one of these for it).
  static constexpr std::int64_t kStoredAsBytes = 1;
  static constexpr std::int64_t kStoredAsText = 2;

  struct Chunk {
    std::size_t size = 0;  // known once the blob handle was opened
    std::size_t offset = 0;
    bool started = false;
    bool done = false;
  };
  struct NewValue {
    Value value;
    bool appended = false;
    std::string text;
    Bytes bytes;
    Utf16LeToUtf8 decoder;
  };

  void ReadBlob(void* into, std::size_t n, std::size_t offset) {
    if (n == 0) return;
    const int rc = sqlite3_blob_read(blob_, into, static_cast<int>(n), static_cast<int>(offset));
    if (rc != SQLITE_OK) {
      CloseBlob();
      throw Error(rc, sqlite3_errstr(rc));
    }
  }

  static Error NoCurrentRow() {
    return Error(errc::kNoCurrentRecord,
                 "Either BOF or EOF is True, or the current record has been deleted. Requested "
                 "operation requires a current record.");
  }

  static std::size_t ValueSize(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kText:
        return v.AsText().size();
      case Value::Kind::kBinary:
        return v.AsBinary().size();
      default:
        return 0;
    }
  }

  // The next piece of a plain value: text by whole characters, the rest as
  // bytes; numbers are handed out as one piece.
  static Value Slice(const Value& v, Chunk& ch, std::size_t length) {
    if (v.kind() == Value::Kind::kText) {
      const std::string_view rest = std::string_view(v.AsText()).substr(ch.offset);
      const std::size_t n = Utf8Prefix(rest, length);
      ch.offset += n;
      return Value::Text(std::string(rest.substr(0, n)));
    }
    if (v.kind() == Value::Kind::kBinary) {
      const Bytes& b = v.AsBinary();
      const std::size_t n = std::min(length, b.size() - ch.offset);
      Value out = Value::Binary(Bytes(b.begin() + static_cast<std::ptrdiff_t>(ch.offset),
                                      b.begin() + static_cast<std::ptrdiff_t>(ch.offset + n)));
      ch.offset += n;
      return out;
    }
    ch.done = true;
    return v;
  }

  void Fetch(std::int64_t after) {
    ReleaseReads();
    sqlite3_stmt* st = next_.get();
    sqlite3_bind_int64(st, 1, after);
    try {
      eof_ = !next_.Step();
    } catch (...) {
      eof_ = true;
      throw;
    }
    if (!eof_) {
      rowid_ = sqlite3_column_int64(st, 0);
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        const int c = static_cast<int>(i + 1);
        if (columns_[i].is_long) {
          // typeof() of a long column: Null marks a NULL value, anything else a
          // value to read, kept as text or as bytes.
          const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          const std::string_view stored = type ? type : "null";
          row_[i] = stored == "null"   ? Value()
                    : stored == "text" ? Value::Integer(kStoredAsText)
                                       : Value::Integer(kStoredAsBytes);
        } else {
          row_[i] = ColumnValue(st, c);
        }
        chunks_[i] = Chunk();
      }
      fetching_ = true;  // ended by the first blob handle or by ReleaseReads
    } else {
      next_.Reset();
    }
  }

  SqliteConnection& conn_;
  sqlite3* db_;
  std::string table_;
  std::vector<Column> columns_;
  Stmt next_;
  bool fetching_ = false;  // next_ stepped onto the current row, not yet reset
  bool eof_ = true;
  std::int64_t rowid_ = 0;
  std::vector<Value> row_;
  std::vector<Chunk> chunks_;
  sqlite3_blob* blob_ = nullptr;  // open from the first piece of a long value to its last
  int blob_column_ = -1;

  Stmt insert_;
  bool adding_ = false;
  std::vector<NewValue> new_row_;
};

void SqliteConnection::ReleaseReads() {
  for (SqliteRecordset* rs : recordsets_) rs->ReleaseReads();
}

std::unique_ptr<RecordsetImpl> SqliteConnection::OpenRecordset(std::string_view source,
                                                               int /*cursor_type*/, int lock_type) {
  return std::make_unique<SqliteRecordset>(*this, source, lock_type != adLockReadOnly);
}

}  // namespace

// ---------------------------------------------------------------------------

int SqliteDeclaredTypeToAdo(std::string_view declared) {
  std::string t = Upper(declared);
  std::string args;
  if (const std::size_t paren = t.find('('); paren != std::string::npos) {
    const std::size_t close = t.find(')', paren);
    args = t.substr(paren + 1, close == std::string::npos ? std::string::npos : close - paren - 1);
    t.resize(paren);
  }
  auto trim = [](std::string& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  };
  trim(t);
  trim(args);
  const bool max = args == "MAX";
  struct Entry {
    const char* name;
    int type;
  };
  static constexpr Entry kTypes[] = {
      {"NTEXT", adLongVarWChar},    {"NVARCHAR", adVarWChar},
      {"NCHAR", adWChar},           {"IMAGE", adLongVarBinary},
      {"BLOB", adLongVarBinary},    {"VARBINARY", adVarBinary},
      {"BINARY", adBinary},         {"TEXT", adLongVarChar},
      {"VARCHAR", adVarChar},       {"CHAR", adChar},
      {"INT", adInteger},           {"INTEGER", adInteger},
      {"SMALLINT", adSmallInt},     {"TINYINT", adUnsignedTinyInt},
      {"BIGINT", adBigInt},         {"FLOAT", adDouble},
      {"REAL", adDouble},           {"DOUBLE", adDouble},
      {"DATETIME", adDBTimeStamp},  {"BIT", adBoolean},
      {"DECIMAL", adNumeric},       {"NUMERIC", adNumeric},
      {"UNIQUEIDENTIFIER", adGUID},
  };
  for (const Entry& e : kTypes) {
    if (t != e.name) continue;
    if (max && e.type == adVarWChar) return adLongVarWChar;
    if (max && e.type == adVarBinary) return adLongVarBinary;
    if (max && e.type == adVarChar) return adLongVarChar;
    return e.type;
  }
  return adVariant;
}

std::unique_ptr<ConnectionImpl> OpenSqlite(const ConnectionString& cs) {
  std::optional<std::string> path = cs.Get("Data Source");
  if (!path) path = cs.Get("DataSource");
  if (!path || path->empty()) {
    throw Error(SQLITE_CANTOPEN,
                "No database file was named: the embedded engine needs Data Source=<path of an "
                "existing database file>.");
  }
  // The path is named unless it holds a ';': a value that does may hold the
  // rest of a connection string, password and all.
  const std::string quoted = path->find(';') == std::string::npos
                                 ? "\"" + *path + "\""
                                 : std::string("(the file that Data Source names)");
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(*path, ec);
  if (!std::filesystem::exists(status)) {
    throw Error(SQLITE_CANTOPEN, "Cannot open database " + quoted + ": no such file.");
  }
  if (std::filesystem::is_directory(status)) {
    throw Error(SQLITE_CANTOPEN, "Cannot open database " + quoted + ": it is a directory.");
  }
  if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(*path, ec) == 0) {
    throw Error(SQLITE_NOTADB, "Cannot open database " + quoted +
                                   ": the file is empty, not a "
                                   "database.");
  }

  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE: an existing file only. No URI names: the path is a path.
  // A connection is used by one thread at a time, so the engine need not lock
  // it on every call (NOMUTEX).
  const int rc =
      sqlite3_open_v2(path->c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<SqliteConnection>(db);  // closes `db` on every path
  if (rc != SQLITE_OK) {
    throw Error(sqlite3_extended_errcode(db),
                "Cannot open database " + quoted + ": " + sqlite3_errmsg(db) + ".");
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Reading the schema tells a database from any other file.
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    throw Error(sqlite3_extended_errcode(db),
                "Cannot open database " + quoted + ": " + sqlite3_errmsg(db) + ".");
  }
  // Write-ahead logging lets a second connection read and write beside this
  // one. A read-only file keeps its journal mode; its first write then fails.
  // The mode is the file's own, kept in it: the one found is put back when the
  // connection is released.
  const std::string found_mode = JournalMode(db, "PRAGMA journal_mode");
  if (JournalMode(db, "PRAGMA journal_mode=WAL") == "wal" && found_mode != "wal") {
    conn->RestoreJournalModeOnClose(found_mode);
  }
  // Commits are written to the log before they return, so that a stored row
  // survives the program ending at any moment after. The log is synced to the
  // disk at each checkpoint and at each statement's commit (Execute), which
  // takes every row stored before with it; a row's own commit does not wait
  // for the disk.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // Each stored row is a commit of its own that rewrites at least one page in
  // the log; a checkpoint every few megabytes (the engine's default of 1000
  // pages) would sync the disk every few hundred rows. About 40 MB of log
  // between checkpoints spares most of those syncs and page copies.
  constexpr int kLogBytesBetweenCheckpoints = 40 << 20;
  sqlite3_wal_autocheckpoint(db, std::max(1000, kLogBytesBetweenCheckpoints / PageSize(db)));
  return conn;
}

}  // namespace qel::db
