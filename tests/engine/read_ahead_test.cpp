// The read-ahead on the embedded engine: the rows of its SELECTs in order,
// those `keep` takes only, each column's value and a long column's pieces as
// read; the queue within its bounds; an error of `keep` told after the rows
// before it; a copy that stops early ends the reader.
#include "engine/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "demo_db.h"
#include "support/test_support.h"

namespace qel::engine {
namespace {

constexpr std::int64_t kRows = 600;
constexpr std::size_t kBody = 10000;  // bytes: two pieces of 8192 characters' worth at most

std::string MakeNotes(const test::TempDir& dir) {
  const std::string path = dir.File("notes.db");
  demo::CreateNotesDatabaseWith(path, kRows, [](std::int64_t i) {
    std::string text(kBody / 2, static_cast<char>('a' + i % 26));
    return demo::Note{i + 1, i % 3, 40000.0 + static_cast<double>(i), demo::Utf16Le(text)};
  });
  return path;
}

ReadAheadOptions Options(std::size_t max_rows, std::size_t max_bytes) {
  ReadAheadOptions o;
  o.columns = {"NoteID", "ClassID", "Time_stamp", "NoteText"};
  o.key = "NoteID";
  o.keep = [](const db::Value& id) { return id.AsInteger() % 2 == 1; };
  o.max_rows = max_rows;
  o.max_bytes = max_bytes;
  return o;
}

TEST(ReadAhead, GivesTheRowsKeptInOrderWithTheQueueWithinItsBounds) {
  struct Case {
    std::size_t max_rows, max_bytes;
  };
  for (const Case& c : {Case{1, 1}, Case{7, 50000}, Case{2000, std::size_t{4} << 20}}) {
    SCOPED_TRACE(std::to_string(c.max_rows) + " rows, " + std::to_string(c.max_bytes) + " bytes");
    test::TempDir dir;
    db::Connection conn;
    conn.Open(test::SqliteConnectionString(MakeNotes(dir)));
    ReadAhead ahead(conn,
                    {"SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes WHERE NoteID "
                     "BETWEEN 1 AND 100",
                     "SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes WHERE NoteID "
                     "BETWEEN 301 AND 600"},
                    Options(c.max_rows, c.max_bytes));
    db::Recordset& rs = ahead.Source();
    // The copy holds its first block; the reader goes on until the queue is
    // full (or the rows end): what it holds then is within the bounds.
    ASSERT_FALSE(rs.Eof());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ahead.ReaderHeld() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(ahead.ReaderHeld());
    const std::size_t held = ahead.times().peak_bytes;
    std::vector<std::int64_t> ids;
    for (; !rs.Eof(); rs.MoveNext()) {
      const std::int64_t id = rs.Fields("noteid").GetValue().AsInteger();
      ids.push_back(id);
      EXPECT_EQ(rs.Fields("ClassID").GetValue().AsInteger(), (id - 1) % 3);
      std::size_t bytes = 0;
      for (db::Value piece = rs.Fields("NoteText").GetChunk(8192); !piece.IsNull();
           piece = rs.Fields("NoteText").GetChunk(8192)) {
        bytes += piece.AsBinary().size();
      }
      EXPECT_EQ(bytes, kBody);
    }
    ahead.RethrowError();
    std::vector<std::int64_t> expected;
    for (std::int64_t id = 1; id <= 600; id += 2) {
      if (id <= 100 || id > 300) expected.push_back(id);
    }
    EXPECT_EQ(ids, expected);
    // A block is handed whole once the queue is empty, however large.
    const std::size_t row = kBody + 3 * sizeof(db::Value);
    const std::size_t block =
        std::min(kAheadBlockRows * row, ((kAheadBlockBytes + row - 1) / row) * row);
    EXPECT_LE(held, std::max(c.max_bytes, block));
    EXPECT_LE(ahead.times().peak_bytes, std::max(c.max_bytes, block));
  }
}

TEST(ReadAhead, AnErrorOfKeepIsToldAfterTheBlocksBeforeIt) {
  test::TempDir dir;
  db::Connection conn;
  conn.Open(test::SqliteConnectionString(MakeNotes(dir)));
  ReadAheadOptions o = Options(2000, std::size_t{4} << 20);
  o.keep = [](const db::Value& id) {
    if (id.AsInteger() == 400) throw db::Error(7, "NoteID 400 is not known");
    return true;
  };
  ReadAhead ahead(conn, {"SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes"}, o);
  std::int64_t rows = 0;
  for (db::Recordset& rs = ahead.Source(); !rs.Eof(); rs.MoveNext()) ++rows;
  EXPECT_LT(rows, 400);
  EXPECT_GE(rows, 400 - static_cast<std::int64_t>(kAheadBlockRows));
  try {
    ahead.RethrowError();
    ADD_FAILURE() << "no error told";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.Number(), 7);
    EXPECT_EQ(e.Description(), "NoteID 400 is not known");
  }
}

TEST(ReadAhead, ACopyThatStopsEarlyEndsTheReader) {
  test::TempDir dir;
  db::Connection conn;
  conn.Open(test::SqliteConnectionString(MakeNotes(dir)));
  // The reader, waiting for room, is stopped and joined when the copy lets
  // it go: within a bound, so that a reader that never ends fails the test
  // rather than hanging it (the test program then ends at once).
  std::promise<bool> done;
  std::future<bool> ended = done.get_future();
  std::thread copy([&conn, &done] {
    ReadAhead ahead(conn, {"SELECT NoteID, ClassID, Time_stamp, NoteText FROM notes"},
                    Options(1, 1));
    const bool read = !ahead.Source().Eof();
    done.set_value_at_thread_exit(read);
  });
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader did not end";
    std::fflush(stdout);
    std::_Exit(1);
  }
  copy.join();
  ASSERT_TRUE(ended.get());
  db::Recordset rs;  // the connection is free again
  rs.Open("SELECT NoteID FROM notes WHERE NoteID BETWEEN 1 AND 3", conn, db::adOpenDynamic,
          db::adLockReadOnly);
  EXPECT_FALSE(rs.Eof());
}

}  // namespace
}  // namespace qel::engine
