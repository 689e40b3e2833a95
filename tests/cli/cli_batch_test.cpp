// convert --batch-size on the embedded engine, as a process: a batched run
// stores what a run without batches stores and says the same, at every kind
// of batch boundary; a refused row gives up its whole batch and the count
// told is exact; a kill -9 at any moment leaves whole batches of exact rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "db/adodb.h"
#include "demo_db.h"
#include "online_waits.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Inspect;
using test::Lines;
using test::RunCli;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::HasSubstr;

const char* const kColumns[] = {"NoteID", "ClassID", "Time_stamp", "NoteText"};

// Every column of `table`, in the order of the row key.
std::vector<std::vector<db::Value>> Rows(const std::string& path, const std::string& table) {
  std::vector<std::vector<db::Value>> out;
  for (const char* c : kColumns) out.push_back(Inspect(path).Column(table, c));
  return out;
}

// A body of `bytes` bytes of UTF-16LE text for note `i`.
db::Bytes BodyOf(std::int64_t i, std::size_t bytes) {
  std::string text = "note " + std::to_string(i) + " caf\xc3\xa9 ";
  while (text.size() * 2 < bytes) text += static_cast<char>('a' + (text.size() + i) % 26);
  db::Bytes b = demo::Utf16Le(text);
  b.resize(bytes & ~std::size_t{1});
  return b;
}

struct BoundaryCase {
  const char* name;
  int rows;
  const char* batch;
  std::size_t body_bytes;  // 0: the demo mix
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class BatchBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

void MakeCase(const BoundaryCase& c, const std::string& path) {
  if (c.body_bytes == 0) {
    demo::CreateNotesDatabase(path, demo::DemoNotes(c.rows));
    return;
  }
  demo::CreateNotesDatabaseWith(path, c.rows, [&](std::int64_t i) {
    // Now and then a body long enough to go by itself, streamed.
    const std::size_t bytes = i % 9 == 4 ? 300 * 1024 + 6 : c.body_bytes;
    return demo::Note{i + 1, i % 3, 100.5 + static_cast<double>(i), BodyOf(i, bytes)};
  });
}

TEST_P(BatchBoundaryTest, StoresAndSaysWhatARunWithoutBatchesDoes) {
  const BoundaryCase& c = GetParam();
  TempDir dir;
  const std::string plain = dir.File("plain.db"), batched = dir.File("batched.db");
  MakeCase(c, plain);
  MakeCase(c, batched);

  const CliRun per_row = RunCli({"convert", "--quiet", "-c", SqliteConnectionString(plain)});
  const CliRun run = RunCli(
      {"convert", "--quiet", "--batch-size", c.batch, "-c", SqliteConnectionString(batched)});
  ASSERT_EQ(per_row.status, 0) << per_row.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, per_row.out);
  EXPECT_EQ(run.err, per_row.err);
  EXPECT_EQ(Inspect(batched).Tables(), Inspect(plain).Tables());
  EXPECT_EQ(Inspect(batched).Indexes("notes"), Inspect(plain).Indexes("notes"));
  EXPECT_EQ(Rows(batched, "notes"), Rows(plain, "notes"));

  const CliRun verify = RunCli({"verify", "-c", SqliteConnectionString(batched)});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

INSTANTIATE_TEST_SUITE_P(Boundaries, BatchBoundaryTest,
                         ::testing::Values(BoundaryCase{"one_row_a_batch", 600, "1", 0},
                                           BoundaryCase{"two_rows", 600, "2", 0},
                                           BoundaryCase{"rows_not_a_multiple", 600, "7", 0},
                                           BoundaryCase{"one_batch_of_all_rows", 600, "600", 0},
                                           BoundaryCase{"fewer_rows_than_a_batch", 600, "1000", 0},
                                           BoundaryCase{"no_rows", 0, "50", 0},
                                           BoundaryCase{"bodies_of_64_KB", 60, "1000", 64 * 1024}),
                         [](const ::testing::TestParamInfo<BoundaryCase>& info) {
                           return info.param.name;
                         });

// A NULL NoteID in the middle of the third batch: the two batches before it
// are stored, nothing of the third, and the count said is the count stored.
// --max-rate through the program, with and without batches: 31 rows at 20 a
// second take at least 1.5 s (the first row goes at once, each next one a
// twentieth of a second after), and the run stores and says what a run
// without the cap does. A lower bound only: a busy machine makes it longer.
TEST(MaxRate, AConvertStoresNoFasterThanTheCapWithAndWithoutBatches) {
  const std::vector<std::string> cases[] = {{}, {"--batch-size", "5"}};
  for (const std::vector<std::string>& batch : cases) {
    SCOPED_TRACE(batch.empty() ? "per row" : "batches of 5");
    TempDir dir;
    const std::string path = dir.File("notes.db");
    demo::CreateNotesDatabase(path, demo::DemoNotes(31));
    std::vector<std::string> args = {"convert", "--max-rate", "20"};
    args.insert(args.end(), batch.begin(), batch.end());
    args.insert(args.end(), {"-c", SqliteConnectionString(path)});
    const auto start = std::chrono::steady_clock::now();
    const CliRun run = RunCli(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Lines(run.out),
              (std::vector<std::string>{"Starting Conversion", "Completed Conversion (0)",
                                        "Completed Conversion = 0"}));
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(Inspect(path).Count("notes"), 31);
  }
}

TEST(BatchedConvert, RefusedRowGivesUpItsBatchAndTellsTheCount) {
  TempDir dir;
  const std::string path = dir.File("notes.db");
  std::vector<demo::Note> notes = demo::DemoNotes(300);
  notes[129].note_id.reset();
  demo::CreateNotesDatabase(path, notes);

  const CliRun run = RunCli({"convert", "--batch-size", "50", "-c", SqliteConnectionString(path)});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("error: Conversion Failed: "));
  EXPECT_THAT(run.err, HasSubstr("new_notes holds 100 rows"));
  EXPECT_EQ(Lines(run.out),
            (std::vector<std::string>{"Starting Conversion", "Completed Conversion = -1"}));
  const std::vector<db::Value> ids = Inspect(path).Column("new_notes", "NoteID");
  ASSERT_EQ(ids.size(), 100u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], db::Value::Integer(i + 1));
}

// Ctrl-C: the rows kept for the batch in hand are stored, then the run
// stops, and the count it tells is the count in new_notes.
TEST(BatchedConvert, CtrlCStoresTheBatchInHandAndTellsTheCount) {
  constexpr std::int64_t kRows = 60000;
  TempDir dir;
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, kRows, [](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 1.5 * static_cast<double>(i), demo::Utf16Le("n")};
  });
  test::CliProcess program({"convert", "--batch-size", "700", "-c", SqliteConnectionString(path)});
  ASSERT_TRUE(test::WaitForNewNotesRows(path, 2000, program.pid()));
  kill(program.pid(), SIGINT);
  const CliRun run = program.Wait();
  ASSERT_EQ(run.status, 130) << run.err;
  const std::vector<db::Value> ids = Inspect(path).Column("new_notes", "NoteID");
  EXPECT_THAT(run.err, HasSubstr("new_notes holds " + std::to_string(ids.size()) + " rows"));
  EXPECT_LT(ids.size(), static_cast<std::size_t>(kRows));
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], db::Value::Integer(i + 1));
}

// kill -9 at moments picked by each seed: new_notes holds whole batches, and
// each stored row is the source's row.
TEST(BatchedConvert, KillLosesNoStoredRowAndLeavesWholeBatches) {
  constexpr std::int64_t kRows = 60000;
  constexpr std::int64_t kBatch = 100;
  TempDir dir;
  const std::string source = dir.File("source.db");
  auto body = [](std::int64_t i) { return "note " + std::to_string(i) + " caf\xc3\xa9"; };
  demo::CreateNotesDatabaseWith(source, kRows, [&](std::int64_t i) {
    return demo::Note{i + 1, i % 5, 40000.0 + static_cast<double>(i), demo::Utf16Le(body(i))};
  });
  int cut_mid_copy = 0;
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string path = dir.File("run" + std::to_string(seed) + ".db");
    std::filesystem::copy_file(source, path);
    const std::int64_t threshold = std::uniform_int_distribution<std::int64_t>(0, 30000)(rng);
    const int extra_us = std::uniform_int_distribution<int>(0, 3000)(rng);

    test::CliProcess program(
        {"convert", "--batch-size", std::to_string(kBatch), "-c", SqliteConnectionString(path)});
    if (threshold > 0) test::WaitForNewNotesRows(path, threshold, program.pid());
    std::this_thread::sleep_for(std::chrono::microseconds(extra_us));
    kill(program.pid(), SIGKILL);
    const CliRun run = program.Wait();
    if (run.status != 128 + SIGKILL) continue;  // it had ended already

    const std::vector<std::string> tables = Inspect(path).Tables();
    if (std::find(tables.begin(), tables.end(), "new_notes") == tables.end()) continue;
    ++cut_mid_copy;
    const std::vector<std::vector<db::Value>> rows = Rows(path, "new_notes");
    const std::int64_t n = static_cast<std::int64_t>(rows[0].size());
    EXPECT_GE(n, threshold / kBatch * kBatch);
    EXPECT_EQ(n % kBatch, 0) << n << " rows";
    for (std::int64_t i = 0; i < n; ++i) {
      ASSERT_EQ(rows[0][i], db::Value::Integer(i + 1));
      ASSERT_EQ(rows[1][i], db::Value::Integer(i % 5));
      ASSERT_EQ(rows[2][i], db::Value::Real(40000.0 + static_cast<double>(i)));
      ASSERT_EQ(rows[3][i], db::Value::Text(body(i)));
    }
    EXPECT_EQ(Inspect(path).Count("notes"), kRows);
  }
  EXPECT_GE(cut_mid_copy, 4) << "too few kills landed in the copy";
}

}  // namespace
}  // namespace qel
