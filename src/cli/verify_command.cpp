#include "cli/verify_command.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "cli/json.h"
#include "cli/report_text.h"
#include "conversion/qeldb_global.h"
#include "db/connection_string.h"
#include "db/stored_rows.h"
#include "db/utf16.h"
#include "engine/comparer.h"
#include "engine/inspector.h"
#include "engine/note_rows.h"
#include "engine/outcome.h"
#include "engine/row_digest.h"

namespace qel::cli {

using namespace engine;

namespace {

using namespace qeldbGlobal;

struct TableError {
  std::string message;
};

// The four columns, in the order of Types.
constexpr std::array<const char*, 4> kColumns = {kNoteID, kClassID, kTimeStamp, kNoteText};
using Types = std::array<int, 4>;

// How a table is read: on the embedded engine by one statement of its own,
// whole rows as stored (db/stored_rows.h), so that verify does not read a
// table the way the copy read it; elsewhere through a read-only recordset.
enum class Reading { kStoredRows, kRecordset };

const std::vector<std::string>& ColumnList() {
  static const std::vector<std::string> list(kColumns.begin(), kColumns.end());
  return list;
}

// The Field.Type numbers of the four columns of `table`.
Types TypesOf(db::Connection& conn, const char* table, Reading reading) {
  Types types{};
  try {
    if (reading == Reading::kStoredRows) {
      const auto found = db::ReadStoredRows(conn, table, ColumnList(), nullptr);
      std::copy(found->begin(), found->end(), types.begin());
      return types;
    }
    std::string why_not;
    std::unique_ptr<db::Recordset> rs = OpenForReading(conn, table, why_not);
    if (!rs) throw TableError{std::string(table) + " cannot be read: " + why_not};
    for (std::size_t i = 0; i < kColumns.size(); ++i) types[i] = rs->Fields(kColumns[i]).Type();
  } catch (const db::Error& e) {
    throw TableError{std::string(table) + " cannot be read: " + e.Description()};
  }
  return types;
}

// The digest of one row; `types` are those of notes, by which both tables'
// values are compared.
class Digester {
 public:
  explicit Digester(const Types& types) : types_(types) {}

  NoteKey Plain(RowDigest& d, const db::Value& id, const db::Value& class_id,
                const db::Value& time_stamp) const {
    const db::Value key = ComparableValue(id, types_[0]);
    d.AddValue(key);
    d.AddValue(ComparableValue(class_id, types_[1]));
    d.AddValue(ComparableValue(time_stamp, types_[2]));
    return KeyOf(key);
  }

  // A body: text as it is, bytes by their UTF-16LE reading (the one the
  // conversion makes), given whole or in pieces.
  void BeginBody(RowDigest& d) {
    d.BeginText();
    reader_ = db::Utf16LeToUtf8();
  }
  void BodyPiece(RowDigest& d, const db::Value& piece) {
    if (piece.kind() == db::Value::Kind::kText) {
      d.AddText(piece.AsText());
    } else if (piece.kind() == db::Value::Kind::kBinary) {
      // By slices of the piece size, so that a whole body read at once needs
      // no second copy of itself as text.
      const db::Bytes& b = piece.AsBinary();
      for (std::size_t at = 0; at < b.size(); at += kPieceSize) {
        scratch_.clear();
        reader_.Append(b.data() + at, std::min<std::size_t>(kPieceSize, b.size() - at), scratch_);
        d.AddText(scratch_);
      }
    }
  }
  void EndBody(RowDigest& d) {
    scratch_.clear();
    reader_.Finish(scratch_);
    d.AddText(scratch_);
    d.EndText();
  }
  void WholeBody(RowDigest& d, const db::Value& body) {
    if (body.IsNull()) {
      d.AddNull();
    } else if (body.kind() == db::Value::Kind::kText || body.kind() == db::Value::Kind::kBinary) {
      BeginBody(d);
      BodyPiece(d, body);
      EndBody(d);
    } else {
      d.AddValue(body);
    }
  }

 private:
  Types types_;
  db::Utf16LeToUtf8 reader_;
  std::string scratch_;
};

void ScanStored(db::Connection& conn, const char* table, Digester& digester, const RowSink& sink) {
  try {
    db::ReadStoredRows(conn, table, ColumnList(), [&](const std::vector<db::Value>& v) {
      RowDigest d;
      const NoteKey key = digester.Plain(d, v[0], v[1], v[2]);
      digester.WholeBody(d, v[3]);
      sink(key, d.Finish());
    });
  } catch (const db::Error& e) {
    throw TableError{std::string(table) + ": " + e.Description()};
  }
}

void ScanRecordset(db::Connection& conn, const char* table, Digester& digester,
                   const RowSink& sink) {
  std::string why_not;
  std::unique_ptr<db::Recordset> rs = OpenForReading(conn, table, why_not);
  if (!rs) throw TableError{std::string(table) + " cannot be read: " + why_not};
  int body_type = 0;
  try {
    body_type = rs->Fields(kNoteText).Type();
  } catch (const db::Error& e) {
    throw TableError{std::string(table) + ": " + e.Description()};
  }
  const bool pieces = db::IsCharacterType(body_type) || db::IsByteType(body_type);
  for (; !rs->Eof(); rs->MoveNext()) {
    RowDigest d;
    const NoteKey key =
        digester.Plain(d, rs->Fields(kNoteID).GetValue(), rs->Fields(kClassID).GetValue(),
                       rs->Fields(kTimeStamp).GetValue());
    db::Field body = rs->Fields(kNoteText);
    if (!pieces) {
      digester.WholeBody(d, body.GetValue());
    } else {
      bool begun = false;
      const bool has_body = ReadBody(body, [&](const db::Value& piece) {
        if (!begun) digester.BeginBody(d);
        begun = true;
        digester.BodyPiece(d, piece);
      });
      if (has_body) {
        digester.EndBody(d);
      } else {
        d.AddNull();
      }
    }
    sink(key, d.Finish());
  }
}

// What notes is in the engine's catalog: "table", "view", or "" when the
// catalog holds no table or view of that name, or cannot be read.
std::string ObjectKind(db::Connection& conn) {
  try {
    std::unique_ptr<db::Recordset> rs =
        conn.OpenSchema(db::adSchemaTables, {db::Value::Text(kCurrentTable)});
    if (rs->Eof()) return "";
    const db::Value type = rs->Fields("TABLE_TYPE").GetValue();
    if (type.kind() != db::Value::Kind::kText) return "";
    return db::LowerAscii(type.AsText());
  } catch (const db::Error&) {
    return "";
  }
}

bool IsWideText(int type) {
  return type == db::adLongVarWChar || type == db::adVarWChar || type == db::adWChar;
}

struct Report {
  Comparison c;
  Types old_types{}, new_types{};
  std::string notes_kind;
  bool Converted() const { return notes_kind == "table" && IsWideText(new_types[3]); }
  bool Clean() const { return c.Clean() && Converted(); }
};

Report Compare(db::Connection& conn) {
  Report r;
  // The embedded engine's provider answers ReadStoredRows; a server's does not.
  const Reading reading = db::ReadStoredRows(conn, "sqlite_master", {"name"}, nullptr)
                              ? Reading::kStoredRows
                              : Reading::kRecordset;
  r.notes_kind = ObjectKind(conn);
  r.old_types = TypesOf(conn, kOldTable, reading);
  r.new_types = TypesOf(conn, kCurrentTable, reading);
  Digester digester(r.new_types);
  const auto scan = [&](const char* table) {
    return [&conn, &digester, table, reading](const RowSink& sink) {
      if (reading == Reading::kStoredRows) {
        ScanStored(conn, table, digester, sink);
      } else {
        ScanRecordset(conn, table, digester, sink);
      }
    };
  };
  r.c = CompareTables(scan(kOldTable), scan(kCurrentTable));
  return r;
}

// What makes notes other than a converted table, in a sentence; "" for none.
std::string NotConverted(const Report& r) {
  if (r.notes_kind.empty()) {
    return "The catalog does not say what notes is: it cannot be told to be a table.";
  }
  if (r.notes_kind != "table") {
    return "notes is a " + r.notes_kind + ", not a table: it is not the converted copy.";
  }
  if (!IsWideText(r.new_types[3])) {
    return "NoteText of notes is " + TypeName(r.new_types[3]) +
           ", not wide text: notes is not converted.";
  }
  return "";
}

std::string IdList(const DifferenceKind& k) {
  std::string s;
  for (const NoteKey& key : k.first) s += (s.empty() ? "" : ", ") + key.ToString();
  if (k.count > static_cast<std::int64_t>(k.first.size())) s += ", ...";
  return s;
}

void WriteKind(JsonWriter& j, const char* name, const DifferenceKind& k) {
  j.Key(name).BeginObject().Key("count").Int(k.count).Key("first_note_ids").BeginArray();
  for (const NoteKey& key : k.first) {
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
  if (!failure.empty()) {
    if (json) {
      JsonWriter j;
      j.BeginObject().Key("command").String("verify").Key("ok").Bool(false);
      j.Key("error").String(failure).EndObject();
      std::fprintf(out, "%s\n", j.text().c_str());
    }
    std::fprintf(err, "error: %s\n", ReportText(failure).c_str());
    return kExitFailed;
  }
  const Comparison& c = r.c;
  const std::int64_t matching = c.old_rows - c.missing.count - c.different.count;
  const std::string not_converted = NotConverted(r);
  if (json) {
    JsonWriter j;
    j.BeginObject().Key("command").String("verify").Key("ok").Bool(r.Clean());
    j.Key("notes_rows").Int(c.new_rows).Key("old_notes_rows").Int(c.old_rows);
    j.Key("notes_kind").String(r.notes_kind.empty() ? "unknown" : r.notes_kind);
    j.Key("notes_note_text_type").String(TypeName(r.new_types[3]));
    j.Key("old_notes_note_text_type").String(TypeName(r.old_types[3]));
    j.Key("notes_converted").Bool(r.Converted());
    if (!not_converted.empty()) j.Key("not_converted").String(not_converted);
    j.Key("compared").Int(c.old_rows).Key("matching").Int(matching);
    WriteKind(j, "missing", c.missing);
    WriteKind(j, "extra", c.extra);
    WriteKind(j, "different", c.different);
    j.Key("not_itemised_rows").Int(c.not_itemised).Key("passes").Int(c.passes);
    j.EndObject();
    std::fprintf(out, "%s\n", j.text().c_str());
    return r.Clean() ? kExitOk : kExitFailed;
  }
  std::fprintf(out, "old_notes: %lld rows (NoteText %s); notes: %lld rows (NoteText %s)\n",
               static_cast<long long>(c.old_rows), TypeName(r.old_types[3]).c_str(),
               static_cast<long long>(c.new_rows), TypeName(r.new_types[3]).c_str());
  if (!not_converted.empty()) std::fprintf(out, "%s\n", ReportText(not_converted).c_str());
  std::fprintf(out, "Rows compared: %lld\n", static_cast<long long>(c.old_rows));
  const struct {
    const char* label;
    const DifferenceKind& kind;
  } kinds[] = {
      {"Missing from notes", c.missing}, {"Extra in notes", c.extra}, {"Different", c.different}};
  for (const auto& k : kinds) {
    std::fprintf(out, "%s: %lld", k.label, static_cast<long long>(k.kind.count));
    if (k.kind.count > 0) std::fprintf(out, " (NoteID %s)", ReportText(IdList(k.kind)).c_str());
    std::fprintf(out, "\n");
  }
  if (c.not_itemised > 0) {
    std::fprintf(out,
                 "Not itemised: %lld rows in groups that differ, more than the passes of verify "
                 "examine; the counts above are lower bounds\n",
                 static_cast<long long>(c.not_itemised));
  }
  if (r.Clean()) {
    std::fprintf(out, "No difference: every row of old_notes is in notes, with its text.\n");
  } else {
    std::fprintf(out, "notes differs from old_notes.\n");
  }
  return r.Clean() ? kExitOk : kExitFailed;
}

}  // namespace qel::cli
