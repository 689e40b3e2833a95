#include "engine/comparer.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "conversion/qeldb_global.h"
#include "db/connection_string.h"
#include "db/stored_rows.h"
#include "db/utf16.h"
#include "engine/catalog.h"
#include "engine/note_rows.h"
#include "engine/row_digest.h"

namespace qel::engine {

namespace {

struct Group {
  std::int64_t old_rows = 0;
  std::int64_t new_rows = 0;
  std::uint64_t a = 0, b = 0;  // digests of the old table minus those of the new
  bool Differs() const { return old_rows != new_rows || a != 0 || b != 0; }
};

std::size_t GroupOf(const NoteKey& k, std::size_t groups) {
  return static_cast<std::size_t>(
             Mix64(static_cast<std::uint64_t>(k.id) ^
                   (static_cast<std::uint64_t>(static_cast<std::uint8_t>(k.kind)) << 62))) &
         (groups - 1);
}

// One row kept by an itemising pass: 32 bytes.
struct Record {
  std::int64_t id;
  NoteKey::Kind kind;
  std::uint8_t side;  // 0 old, 1 new
  Digest digest;
  bool SameKey(const Record& o) const { return kind == o.kind && id == o.id; }
  bool operator<(const Record& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (id != o.id) return id < o.id;
    if (side != o.side) return side < o.side;
    return digest < o.digest;
  }
  // `texts` holds the texts of NoteIDs that are not whole numbers, by hash.
  NoteKey Key(const std::map<std::int64_t, std::string>& texts) const {
    NoteKey k;
    k.kind = kind;
    k.id = id;
    if (kind == NoteKey::Kind::kOther) {
      const auto t = texts.find(id);
      k.text = t != texts.end() ? t->second : "(a value that is not a whole number)";
    }
    return k;
  }
};

class Kind {
 public:
  explicit Kind(std::size_t first_ids) : first_ids_(first_ids) {}
  void Add(const NoteKey& k, std::int64_t n) {
    if (n <= 0) return;
    count_ += n;
    first_.insert(k);
    if (first_.size() > first_ids_) first_.erase(std::prev(first_.end()));
  }
  DifferenceKind Result() const { return {count_, {first_.begin(), first_.end()}}; }

 private:
  std::size_t first_ids_;
  std::int64_t count_ = 0;
  std::set<NoteKey> first_;
};

}  // namespace

Comparison CompareTables(const TableScan& old_table, const TableScan& new_table,
                         const CompareLimits& limits) {
  Comparison r;
  std::vector<Group> groups(limits.groups);
  old_table([&](const NoteKey& k, const Digest& d) {
    Group& g = groups[GroupOf(k, limits.groups)];
    ++g.old_rows;
    g.a += d.a;
    g.b += d.b;
  });
  new_table([&](const NoteKey& k, const Digest& d) {
    Group& g = groups[GroupOf(k, limits.groups)];
    ++g.new_rows;
    g.a -= d.a;
    g.b -= d.b;
  });
  r.passes = 1;
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    r.old_rows += groups[i].old_rows;
    r.new_rows += groups[i].new_rows;
    if (groups[i].Differs()) differing.push_back(i);
  }

  Kind missing(limits.first_ids), extra(limits.first_ids), different(limits.first_ids);
  std::size_t next = 0;
  std::vector<char> selected(groups.size());
  std::vector<Record> records;
  // The texts of NoteIDs that are not whole numbers, for the report: a few
  // only, so that the memory stays bounded.
  constexpr std::size_t kKeptTexts = 64, kTextBytes = 256;
  std::map<std::int64_t, std::string> texts;
  for (int pass = 0; pass < limits.itemising_passes && next < differing.size(); ++pass) {
    std::fill(selected.begin(), selected.end(), 0);
    std::size_t rows = 0;
    for (; next < differing.size(); ++next) {
      const Group& g = groups[differing[next]];
      const auto n = static_cast<std::size_t>(g.old_rows + g.new_rows);
      if (n > limits.rows_per_pass) {  // too large for any pass: left unexamined
        r.not_itemised += static_cast<std::int64_t>(n);
        continue;
      }
      if (rows + n > limits.rows_per_pass) break;
      selected[differing[next]] = 1;
      rows += n;
    }
    if (rows == 0) continue;
    records.clear();
    records.reserve(rows);
    for (std::uint8_t side = 0; side < 2; ++side) {
      (side == 0 ? old_table : new_table)([&](const NoteKey& k, const Digest& d) {
        // A table that grew since the first pass cannot take more than the limit.
        if (selected[GroupOf(k, limits.groups)] && records.size() < rows) {
          records.push_back({k.id, k.kind, side, d});
          if (k.kind == NoteKey::Kind::kOther && texts.size() < kKeptTexts) {
            texts.emplace(
                k.id, k.text.size() <= kTextBytes ? k.text : k.text.substr(0, kTextBytes) + "...");
          }
        }
      });
    }
    ++r.passes;
    std::sort(records.begin(), records.end());
    for (auto it = records.begin(); it != records.end();) {
      const auto end =
          std::find_if(it, records.end(), [&](const Record& x) { return !x.SameKey(*it); });
      // The rows of one NoteID: old ones first, each side in digest order.
      const auto split = std::find_if(it, end, [](const Record& x) { return x.side == 1; });
      std::int64_t matched = 0;
      for (auto o = it, n = split; o != split && n != end;) {
        if (o->digest == n->digest) {
          ++matched;
          ++o;
          ++n;
        } else if (o->digest < n->digest) {
          ++o;
        } else {
          ++n;
        }
      }
      const std::int64_t lo = (split - it) - matched;
      const std::int64_t ln = (end - split) - matched;
      const std::int64_t changed = std::min(lo, ln);
      const NoteKey key = it->Key(texts);
      different.Add(key, changed);
      missing.Add(key, lo - changed);
      extra.Add(key, ln - changed);
      it = end;
    }
  }
  for (; next < differing.size(); ++next) {
    const Group& g = groups[differing[next]];
    r.not_itemised += g.old_rows + g.new_rows;
  }
  r.missing = missing.Result();
  r.extra = extra.Result();
  r.different = different.Result();
  return r;
}

namespace {

using namespace qeldbGlobal;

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

}  // namespace

bool IsWideText(int type) {
  return type == db::adLongVarWChar || type == db::adVarWChar || type == db::adWChar;
}

VerifyReport ReadAndCompare(db::Connection& conn) {
  VerifyReport r;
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

}  // namespace qel::engine
