// The comparison behind verify on tables given as lists of rows: any order,
// each kind of difference named by its smallest NoteIDs, and the limits that
// keep its memory fixed.
#include "engine/comparer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qel::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct Row {
  std::int64_t id;
  std::uint64_t content;
};

NoteKey Key(std::int64_t id) {
  NoteKey k;
  k.kind = NoteKey::Kind::kInteger;
  k.id = id;
  return k;
}

TableScan Table(const std::vector<Row>& rows) {
  return [rows](const RowSink& sink) {
    for (const Row& r : rows) sink(Key(r.id), Digest{Mix64(r.content), Mix64(r.content + 1)});
  };
}

std::vector<Row> Rows(std::int64_t n) {
  std::vector<Row> rows;
  for (std::int64_t i = 1; i <= n; ++i) rows.push_back({i, static_cast<std::uint64_t>(i) * 7});
  return rows;
}

std::vector<std::int64_t> Ids(const DifferenceKind& k) {
  std::vector<std::int64_t> ids;
  for (const NoteKey& key : k.first) ids.push_back(key.id);
  return ids;
}

TEST(CompareTables, SameRowsInAnotherOrderAreNoDifference) {
  std::vector<Row> shuffled = Rows(1000);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const Comparison c = CompareTables(Table(Rows(1000)), Table(shuffled));
  EXPECT_TRUE(c.Clean());
  EXPECT_EQ(c.old_rows, 1000);
  EXPECT_EQ(c.new_rows, 1000);
  EXPECT_EQ(c.passes, 1);
}

TEST(CompareTables, NamesEachKindOfDifferenceByItsSmallestNoteIds) {
  std::vector<Row> changed = Rows(1000);
  changed.erase(changed.begin() + 41);                                       // NoteID 42 missing
  changed.push_back({99, 99 * 7});                                           // NoteID 99 twice
  changed.push_back({1001, 1});                                              // a NoteID of its own
  for (std::int64_t id = 100; id < 130; ++id) changed[id - 2].content += 1;  // 30 different
  CompareLimits limits;
  limits.first_ids = 3;
  const Comparison c = CompareTables(Table(Rows(1000)), Table(changed), limits);
  EXPECT_EQ(c.missing.count, 1);
  EXPECT_THAT(Ids(c.missing), ElementsAre(42));
  EXPECT_EQ(c.extra.count, 2);
  EXPECT_THAT(Ids(c.extra), ElementsAre(99, 1001));
  EXPECT_EQ(c.different.count, 30);
  EXPECT_THAT(Ids(c.different), ElementsAre(100, 101, 102));
  EXPECT_EQ(c.not_itemised, 0);
  EXPECT_EQ(c.passes, 2);
}

// With room for few rows per pass, the differing groups are taken over
// several passes; what the passes cannot take is counted, not lost.
TEST(CompareTables, GroupsBeyondThePassesAreCountedAsNotItemised) {
  std::vector<Row> changed = Rows(400);
  for (Row& r : changed) r.content += 1;  // every row different
  CompareLimits limits;
  limits.groups = 64;
  limits.rows_per_pass = 100;
  struct Case {
    int passes;
    bool complete;
  };
  for (const Case& k : {Case{1, false}, Case{3, false}, Case{100, true}}) {
    SCOPED_TRACE(k.passes);
    limits.itemising_passes = k.passes;
    const Comparison c = CompareTables(Table(Rows(400)), Table(changed), limits);
    EXPECT_EQ(c.not_itemised == 0, k.complete);
    EXPECT_EQ(c.different.count + c.not_itemised / 2, 400);
    EXPECT_LE(c.passes, k.passes + 1);
    EXPECT_EQ(c.missing.count + c.extra.count, 0);
  }
}

TEST(CompareTables, OneNoteIdWithMoreRowsThanAPassTakesIsNotItemised) {
  std::vector<Row> old_rows = Rows(10), new_rows = Rows(10);
  for (int i = 0; i < 50; ++i) new_rows.push_back({5, 35});  // NoteID 5 fifty more times
  new_rows[0].content = 0;                                   // and NoteID 1 changed
  CompareLimits limits;
  limits.rows_per_pass = 20;
  const Comparison c = CompareTables(Table(old_rows), Table(new_rows), limits);
  EXPECT_EQ(c.not_itemised, 52);
  EXPECT_THAT(Ids(c.different), ElementsAre(1));
  EXPECT_THAT(Ids(c.extra), IsEmpty());
  EXPECT_FALSE(c.Clean());
}

}  // namespace
}  // namespace qel::engine
