#include "engine/comparer.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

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

}  // namespace qel::engine
