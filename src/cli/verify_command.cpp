/*
 * Digests each row of old_notes and notes, has the two sets of digests compared, and reports the
 * outcome as text or JSON. Scan is wrapped as a function that CompareTables can call again for
 * each pass, so every pass opens its table anew. Errors travel up as exceptions to RunVerify,
 * which turns them into one message and a failing exit status. Finding a difference gives that
 * same status.
 */
#include "cli/verify_command.h"

#include <functional>
#include <string>

#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/note_rows.h"
#include "cli/row_digest.h"
#include "cli/tables.h"
#include "cli/verify_compare.h"
#include "conversion/qeldb_global.h"
#include "db/utf16.h"

namespace qel::cli {

namespace {

using namespace qeldbGlobal;

// A failure to open a table or look up its columns, with the table's name already in the message.
// Errors raised later, while rows are read, leave Scan as plain db::Error.
struct TableError {
  std::string message;
};

struct ScanInfo {
  int note_text_type = 0;
};

// Reads every row of `table`, calling `row` with its NoteID and digest.
ScanInfo Scan(db::Connection& conn, const char* table, const RowSink& row) {
  std::string why_not;
  std::unique_ptr<db::Recordset> rs = OpenForReading(conn, table, why_not);
  if (!rs) throw TableError{std::string(table) + " cannot be read: " + why_not};
  ScanInfo info;
  try {
    info.note_text_type = rs->Fields(kNoteText).Type();
    // Looks up the remaining columns inside this try, so that a failed lookup is reported with the
    // table's name before any row has been handed to the sink.
    for (const char* column : {kNoteID, kClassID, kTimeStamp}) rs->Fields(column);
  } catch (const db::Error& e) {
    throw TableError{std::string(table) + ": " + e.Description()};
  }
  const bool text = db::IsCharacterType(info.note_text_type);
  const bool bytes = db::IsByteType(info.note_text_type);
  std::string scratch;
  for (; !rs->Eof(); rs->MoveNext()) {
    RowDigest d;
    const db::Value id = rs->Fields(kNoteID).GetValue();
    // The order NoteID, ClassID, Time_stamp, body is part of the digest. Both tables go through
    // this one function, which keeps their digests comparable.
    d.AddValue(id);
    d.AddValue(rs->Fields(kClassID).GetValue());
    d.AddValue(rs->Fields(kTimeStamp).GetValue());
    db::Field body = rs->Fields(kNoteText);
    // A body column that is neither character nor byte data is digested whole, as a plain value
    // with its own kind.
    if (!text && !bytes) {
      d.AddValue(body.GetValue());
    } else {
      // One reader serves all the pieces of a body, and a new one is made for each row, so nothing
      // left from one body reaches the next.
      db::Utf16LeToUtf8 reader;
      bool begun = false;
      const bool has_body = ReadBody(body, [&](const db::Value& piece) {
        // The text tag waits for the first piece. A NULL body, for which ReadBody returns false,
        // then digests as the NULL tag alone.
        if (!begun) {
          d.BeginText();
          begun = true;
        }
        if (piece.kind() == db::Value::Kind::kText) {
          d.AddText(piece.AsText());
        } else if (piece.kind() == db::Value::Kind::kBinary) {
          // scratch outlives the row so that its storage is reused. It must be emptied before each
          // use, because AddText digests all that it holds.
          scratch.clear();
          reader.Append(piece.AsBinary().data(), piece.AsBinary().size(), scratch);
          d.AddText(scratch);
        }
      });
      if (has_body) {
        scratch.clear();
        // Whatever the reader gives out at the end of the input still belongs to the body, so it
        // must be added before EndText writes the size.
        reader.Finish(scratch);
        d.AddText(scratch);
        d.EndText();
      } else {
        d.AddNull();
      }
    }
    row(KeyOf(id), d.Finish());
  }
  return info;
}

struct Report {
  Comparison c;
  int old_type = 0, new_type = 0;
};

Report Compare(db::Connection& conn) {
  Report r;
  const auto scan = [&](const char* table, int& type) {
    // The lambda returned outlives this call, so it takes the table name by value. `type` refers
    // to a field of r, which lives until CompareTables is done; each pass sets it again.
    return
        [&conn, table, &type](const RowSink& row) { type = Scan(conn, table, row).note_text_type; };
  };
  r.c = CompareTables(scan(kOldTable, r.old_type), scan(kCurrentTable, r.new_type));
  return r;
}

std::string IdList(const DifferenceKind& k) {
  std::string s;
  for (const NoteKey& key : k.first) s += (s.empty() ? "" : ", ") + key.ToString();
  // With 12 missing rows of different NoteIDs and a limit of 10, the list names ten and ends in ",
  // ...".
  if (k.count > static_cast<std::int64_t>(k.first.size())) s += ", ...";
  return s;
}

void WriteKind(JsonWriter& j, const char* name, const DifferenceKind& k) {
  j.Key(name).BeginObject().Key("count").Int(k.count).Key("first_note_ids").BeginArray();
  for (const NoteKey& key : k.first) {
    // Keeps the kind of the key visible in the JSON: null for NULL, a number for an integer, a
    // string for anything else.
    if (key.kind == NoteKey::Kind::kNull) {
      j.Null();
    } else if (key.kind == NoteKey::Kind::kInteger) {
      j.Int(key.id);
    } else {
      j.String(key.text);
    }
  }
  j.EndArray().EndObject();
}

}  // namespace

int RunVerify(db::Connection& conn, bool json, std::FILE* out, std::FILE* err) {
  Report r;
  std::string failure;
  try {
    r = Compare(conn);
  } catch (const TableError& e) {
    failure = e.message;
  } catch (const db::Error& e) {
    failure = "reading the tables failed: " + e.Description();
  }
  // The message goes to `err` in both modes; with JSON, `out` also gets an object, so its reader
  // finds a result there on failure too.
  if (!failure.empty()) {
    if (json) {
      JsonWriter j;
      j.BeginObject().Key("command").String("verify").Key("ok").Bool(false);
      j.Key("error").String(failure).EndObject();
      std::fprintf(out, "%s\n", j.text().c_str());
    }
    std::fprintf(err, "error: %s\n", failure.c_str());
    return kExitFailed;
  }
  const Comparison& c = r.c;
  // An old row is either matched, missing or different: 100 rows with 2 missing and 3 different
  // leave 95. Extra rows belong to the new table and do not count here. When some rows were not
  // itemised, this figure is an upper bound.
  const std::int64_t matching = c.old_rows - c.missing.count - c.different.count;
  if (json) {
    JsonWriter j;
    j.BeginObject().Key("command").String("verify").Key("ok").Bool(c.Clean());
    j.Key("notes_rows").Int(c.new_rows).Key("old_notes_rows").Int(c.old_rows);
    j.Key("notes_note_text_type").String(TypeName(r.new_type));
    j.Key("old_notes_note_text_type").String(TypeName(r.old_type));
    j.Key("compared").Int(c.old_rows).Key("matching").Int(matching);
    WriteKind(j, "missing", c.missing);
    WriteKind(j, "extra", c.extra);
    WriteKind(j, "different", c.different);
    j.Key("not_itemised_rows").Int(c.not_itemised).Key("passes").Int(c.passes);
    j.EndObject();
    std::fprintf(out, "%s\n", j.text().c_str());
    return c.Clean() ? kExitOk : kExitFailed;
  }
  std::fprintf(out, "old_notes: %lld rows (NoteText %s); notes: %lld rows (NoteText %s)\n",
               static_cast<long long>(c.old_rows), TypeName(r.old_type).c_str(),
               static_cast<long long>(c.new_rows), TypeName(r.new_type).c_str());
  std::fprintf(out, "Rows compared: %lld\n", static_cast<long long>(c.old_rows));
  const struct {
    const char* label;
    const DifferenceKind& kind;
  } kinds[] = {
      {"Missing from notes", c.missing}, {"Extra in notes", c.extra}, {"Different", c.different}};
  for (const auto& k : kinds) {
    std::fprintf(out, "%s: %lld", k.label, static_cast<long long>(k.kind.count));
    if (k.kind.count > 0) std::fprintf(out, " (NoteID %s)", IdList(k.kind).c_str());
    std::fprintf(out, "\n");
  }
  if (c.not_itemised > 0) {
    std::fprintf(out,
                 "Not itemised: %lld rows in groups that differ, more than the passes of verify "
                 "examine; the counts above are lower bounds\n",
                 static_cast<long long>(c.not_itemised));
  }
  if (c.Clean()) {
    std::fprintf(out, "No difference: every row of old_notes is in notes, with its text.\n");
  } else {
    std::fprintf(out, "notes differs from old_notes.\n");
  }
  return c.Clean() ? kExitOk : kExitFailed;
}

}  // namespace qel::cli
