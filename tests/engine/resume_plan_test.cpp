// The plan of convert --resume: which rows of notes new_notes lacks, the
// NoteIDs it holds that notes does not, and the ranges the missing rows are
// read by.
#include "engine/resume_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qel::engine {
namespace {

using ::testing::ElementsAre;

std::vector<std::pair<std::int64_t, std::int64_t>> Spans(const ResumePlan& p) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const IdSpan& s : p.spans) out.emplace_back(s.low, s.high);
  return out;
}

TEST(ResumePlan, MissingRowsAreThoseNewNotesLacksInRunsOfNeighbours) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> notes, copied;
    std::size_t max_spans;
    std::int64_t missing;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  };
  const Case cases[] = {
      {"nothing copied", {1, 2, 3, 4}, {}, 8, 4, {{1, 4}}},
      {"everything copied", {1, 2, 3}, {1, 2, 3}, 8, 0, {}},
      {"a prefix copied", {1, 2, 3, 10, 20}, {1, 2, 3}, 8, 2, {{10, 20}}},
      {"gaps in NoteID are no gaps in notes", {5, 50, 500, 5000}, {5, 5000}, 8, 2, {{50, 500}}},
      {"runs apart", {1, 2, 3, 4, 5, 6, 7}, {2, 5, 6}, 8, 4, {{1, 1}, {3, 4}, {7, 7}}},
      // Five runs (1, 3, 5, 7, 11) into two: joined across the three gaps
      // of one present row each, not across the wide one (8 to 10).
      {"runs joined over the narrowest gaps",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       {2, 4, 6, 8, 9, 10},
       2,
       5,
       {{1, 7}, {11, 11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResumePlan p = PlanResume(c.notes, c.copied, c.max_spans);
    EXPECT_EQ(p.missing, c.missing);
    EXPECT_EQ(p.present_count, static_cast<std::int64_t>(c.copied.size()));
    EXPECT_EQ(p.extra, 0);
    EXPECT_EQ(Spans(p), c.spans);
    // Every missing row lies in a span.
    for (std::size_t i = 0; i < p.ids.size(); ++i) {
      if (p.present[i]) continue;
      bool covered = false;
      for (const IdSpan& s : p.spans) covered |= s.low <= p.ids[i] && p.ids[i] <= s.high;
      EXPECT_TRUE(covered) << p.ids[i];
    }
  }
}

TEST(ResumePlan, RowsOfNewNotesThatNotesLacksOrHoldsOnceAreNamedOnce) {
  const ResumePlan p = PlanResume({1, 2, 3, 4}, {0, 2, 2, 2, 3, 9, 9}, 8);
  EXPECT_EQ(p.extra, 3);
  EXPECT_THAT(p.first_extra, ElementsAre(0, 2, 9));
  EXPECT_EQ(p.present_count, 2);
}

TEST(ResumePlan, RepeatsAreCountedOncePerValue) {
  NoteIds n;
  n.ids = {1, 2, 2, 2, 3, 4, 4, 7};
  FindRepeats(n);
  EXPECT_EQ(n.repeated, 2);
  EXPECT_THAT(n.first_repeated, ElementsAre(2, 4));
}

TEST(ResumePlan, WholeNoteIds) {
  EXPECT_EQ(WholeNoteId(db::Value::Integer(-7)), -7);
  EXPECT_EQ(WholeNoteId(db::Value::Real(12.0)), 12);
  EXPECT_EQ(WholeNoteId(db::Value::Real(12.5)), std::nullopt);
  EXPECT_EQ(WholeNoteId(db::Value::Text("12")), std::nullopt);
  EXPECT_EQ(WholeNoteId(db::Value()), std::nullopt);
}

}  // namespace
}  // namespace qel::engine
