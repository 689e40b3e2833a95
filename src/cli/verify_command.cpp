#include "cli/verify_command.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "cli/json.h"
#include "cli/note_rows.h"
#include "cli/row_digest.h"
#include "cli/tables.h"
#include "conversion/qeldb_global.h"
#include "db/utf16.h"

namespace qel::cli {

namespace {

using namespace qeldbGlobal;

constexpr std::size_t kGroups = std::size_t{1} << 16;
// Rows whose digests one itemising pass keeps, of both tables together.
constexpr std::size_t kRowsPerPass = std::size_t{1} << 18;
constexpr int kMaxItemisingPasses = 4;
// NoteIDs named per kind of difference.
constexpr std::size_t kFirstIds = 10;

struct Group {
  std::int64_t old_rows = 0;
  std::int64_t new_rows = 0;
  std::uint64_t a = 0, b = 0;  // digests of old_notes minus those of notes
  bool Differs() const { return old_rows != new_rows || a != 0 || b != 0; }
};

std::size_t GroupOf(const NoteKey& k) {
  return static_cast<std::size_t>(
             Mix64(static_cast<std::uint64_t>(k.id) ^
                   (static_cast<std::uint64_t>(static_cast<std::uint8_t>(k.kind)) << 62))) &
         (kGroups - 1);
}

struct TableError {
  std::string message;
};

struct ScanInfo {
  int note_text_type = 0;
};

// Reads every row of `table`, calling `row` with its NoteID and digest.
ScanInfo Scan(db::Connection& conn, const char* table,
              const std::function<void(const NoteKey&, const Digest&)>& row) {
  std::string why_not;
  std::unique_ptr<db::Recordset> rs = OpenForReading(conn, table, why_not);
  if (!rs) throw TableError{std::string(table) + " cannot be read: " + why_not};
  ScanInfo info;
  try {
    info.note_text_type = rs->Fields(kNoteText).Type();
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
    d.AddValue(id);
    d.AddValue(rs->Fields(kClassID).GetValue());
    d.AddValue(rs->Fields(kTimeStamp).GetValue());
    db::Field body = rs->Fields(kNoteText);
    if (!text && !bytes) {
      d.AddValue(body.GetValue());
    } else {
      db::Value piece = body.GetChunk(kPieceSize);
      if (piece.IsNull()) {
        d.AddNull();
      } else {
        d.BeginText();
        db::Utf16LeToUtf8 reader;
        for (; !piece.IsNull(); piece = body.GetChunk(kPieceSize)) {
          if (piece.kind() == db::Value::Kind::kText) {
            d.AddText(piece.AsText());
          } else if (piece.kind() == db::Value::Kind::kBinary) {
            scratch.clear();
            reader.Append(piece.AsBinary().data(), piece.AsBinary().size(), scratch);
            d.AddText(scratch);
          }
        }
        scratch.clear();
        reader.Finish(scratch);
        d.AddText(scratch);
        d.EndText();
      }
    }
    row(KeyOf(id), d.Finish());
  }
  return info;
}

// The smallest NoteIDs of one kind of difference, and how many rows.
struct Kind {
  std::int64_t count = 0;
  std::set<NoteKey> first;
  void Add(const NoteKey& k, std::int64_t n) {
    if (n <= 0) return;
    count += n;
    first.insert(k);
    if (first.size() > kFirstIds) first.erase(std::prev(first.end()));
  }
};

// One row kept by an itemising pass: 32 bytes.
struct Record {
  std::int64_t id;
  NoteKey::Kind kind;
  std::uint8_t side;  // 0 old_notes, 1 notes
  Digest digest;
  bool SameKey(const Record& o) const { return kind == o.kind && id == o.id; }
  bool operator<(const Record& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (id != o.id) return id < o.id;
    if (side != o.side) return side < o.side;
    return digest < o.digest;
  }
  NoteKey Key() const {
    NoteKey k;
    k.kind = kind;
    k.id = id;
    if (kind == NoteKey::Kind::kOther) k.text = "(a value that is not a whole number)";
    return k;
  }
};

struct Report {
  std::int64_t old_rows = 0, new_rows = 0;
  int old_type = 0, new_type = 0;
  Kind missing, extra, different;
  std::int64_t not_itemised = 0;  // rows of differing groups left unexamined
  int passes = 0;                 // reads of both tables
  bool Clean() const {
    return missing.count == 0 && extra.count == 0 && different.count == 0 && not_itemised == 0;
  }
};

// Names the differences among the rows of one NoteID.
void Classify(std::vector<Record>::const_iterator begin, std::vector<Record>::const_iterator end,
              Report& r) {
  auto split = std::find_if(begin, end, [](const Record& x) { return x.side == 1; });
  std::int64_t matched = 0;
  for (auto o = begin, n = split; o != split && n != end;) {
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
  const std::int64_t lo = (split - begin) - matched;
  const std::int64_t ln = (end - split) - matched;
  const std::int64_t changed = std::min(lo, ln);
  const NoteKey key = begin->Key();
  r.different.Add(key, changed);
  r.missing.Add(key, lo - changed);
  r.extra.Add(key, ln - changed);
}

Report Compare(db::Connection& conn) {
  Report r;
  std::vector<Group> groups(kGroups);
  r.old_type = Scan(conn, kOldTable, [&](const NoteKey& k, const Digest& d) {
                 Group& g = groups[GroupOf(k)];
                 ++g.old_rows;
                 g.a += d.a;
                 g.b += d.b;
               }).note_text_type;
  r.new_type = Scan(conn, kCurrentTable, [&](const NoteKey& k, const Digest& d) {
                 Group& g = groups[GroupOf(k)];
                 ++g.new_rows;
                 g.a -= d.a;
                 g.b -= d.b;
               }).note_text_type;
  r.passes = 1;
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < kGroups; ++i) {
    r.old_rows += groups[i].old_rows;
    r.new_rows += groups[i].new_rows;
    if (groups[i].Differs()) differing.push_back(i);
  }

  std::size_t next = 0;
  std::vector<char> selected(kGroups);
  std::vector<Record> records;
  for (int pass = 0; pass < kMaxItemisingPasses && next < differing.size(); ++pass) {
    std::fill(selected.begin(), selected.end(), 0);
    std::size_t rows = 0;
    for (; next < differing.size(); ++next) {
      const Group& g = groups[differing[next]];
      const auto n = static_cast<std::size_t>(g.old_rows + g.new_rows);
      if (n > kRowsPerPass) {  // one NoteID's group too large to keep: left unexamined
        r.not_itemised += static_cast<std::int64_t>(n);
        continue;
      }
      if (rows + n > kRowsPerPass) break;
      selected[differing[next]] = 1;
      rows += n;
    }
    if (rows == 0) continue;
    records.clear();
    records.reserve(rows);
    for (int side = 0; side < 2; ++side) {
      Scan(conn, side == 0 ? kOldTable : kCurrentTable, [&](const NoteKey& k, const Digest& d) {
        if (selected[GroupOf(k)] && records.size() < rows) {
          records.push_back({k.id, k.kind, static_cast<std::uint8_t>(side), d});
        }
      });
    }
    ++r.passes;
    std::sort(records.begin(), records.end());
    for (auto it = records.begin(); it != records.end();) {
      auto end = std::find_if(it, records.end(), [&](const Record& x) { return !x.SameKey(*it); });
      Classify(it, end, r);
      it = end;
    }
  }
  for (; next < differing.size(); ++next) {
    const Group& g = groups[differing[next]];
    r.not_itemised += g.old_rows + g.new_rows;
  }
  return r;
}

std::string IdList(const Kind& k) {
  std::string s;
  for (const NoteKey& key : k.first) s += (s.empty() ? "" : ", ") + key.ToString();
  if (k.count > static_cast<std::int64_t>(k.first.size())) s += ", ...";
  return s;
}

void WriteKind(JsonWriter& j, const char* name, const Kind& k) {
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
  try {
    r = Compare(conn);
  } catch (const TableError& e) {
    if (json) {
      JsonWriter j;
      j.BeginObject().Key("command").String("verify").Key("ok").Bool(false);
      j.Key("error").String(e.message).EndObject();
      std::fprintf(out, "%s\n", j.text().c_str());
    }
    std::fprintf(err, "error: %s\n", e.message.c_str());
    return kExitFailed;
  } catch (const db::Error& e) {
    if (json) {
      JsonWriter j;
      j.BeginObject().Key("command").String("verify").Key("ok").Bool(false);
      j.Key("error").String(e.Description()).EndObject();
      std::fprintf(out, "%s\n", j.text().c_str());
    }
    std::fprintf(err, "error: reading the tables failed: %s\n", e.Description().c_str());
    return kExitFailed;
  }
  const std::int64_t matching = r.old_rows - r.missing.count - r.different.count;
  if (json) {
    JsonWriter j;
    j.BeginObject().Key("command").String("verify").Key("ok").Bool(r.Clean());
    j.Key("notes_rows").Int(r.new_rows).Key("old_notes_rows").Int(r.old_rows);
    j.Key("notes_note_text_type").String(TypeName(r.new_type));
    j.Key("old_notes_note_text_type").String(TypeName(r.old_type));
    j.Key("compared").Int(r.old_rows).Key("matching").Int(matching);
    WriteKind(j, "missing", r.missing);
    WriteKind(j, "extra", r.extra);
    WriteKind(j, "different", r.different);
    j.Key("not_itemised_rows").Int(r.not_itemised).Key("passes").Int(r.passes);
    j.EndObject();
    std::fprintf(out, "%s\n", j.text().c_str());
    return r.Clean() ? kExitOk : kExitFailed;
  }
  std::fprintf(out, "old_notes: %lld rows (NoteText %s); notes: %lld rows (NoteText %s)\n",
               static_cast<long long>(r.old_rows), TypeName(r.old_type).c_str(),
               static_cast<long long>(r.new_rows), TypeName(r.new_type).c_str());
  std::fprintf(out, "Rows compared: %lld\n", static_cast<long long>(r.old_rows));
  const struct {
    const char* label;
    const Kind& kind;
  } kinds[] = {
      {"Missing from notes", r.missing}, {"Extra in notes", r.extra}, {"Different", r.different}};
  for (const auto& k : kinds) {
    std::fprintf(out, "%s: %lld", k.label, static_cast<long long>(k.kind.count));
    if (k.kind.count > 0) std::fprintf(out, " (NoteID %s)", IdList(k.kind).c_str());
    std::fprintf(out, "\n");
  }
  if (r.not_itemised > 0) {
    std::fprintf(out,
                 "Not itemised: %lld rows in groups that differ, beyond what %d passes examine; "
                 "the counts above are lower bounds\n",
                 static_cast<long long>(r.not_itemised), kMaxItemisingPasses);
  }
  if (r.Clean()) {
    std::fprintf(out, "No difference: every row of old_notes is in notes, with its text.\n");
  } else {
    std::fprintf(out, "notes differs from old_notes.\n");
  }
  return r.Clean() ? kExitOk : kExitFailed;
}

}  // namespace qel::cli
