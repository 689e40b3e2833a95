// qel-convert-notes on the T-SQL test server, reached with the provider
// string a user types: convert beside the dialog, check on the kinds of
// database it tells apart with the server's tables and rows unchanged,
// verify after a clean run and after rows were changed by hand, and a
// connection that is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "cli_json.h"
#include "cli_process.h"
#include "conversion/messages.h"
#include "conversion/qeldb_global.h"
#include "db/adodb.h"
#include "db/provider.h"
#include "demo_db.h"
#include "dialog_texts.h"
#include "support/tds_server.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::CliRun;
using test::Json;
using test::Lines;
using test::RunCli;
using test::Strings;
using test::TdsServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the command-line program against one shared T-SQL database and holds its exit status,
// output and stored rows against fixed expectations. The helpers that build a state first drop the
// conversion's three tables, so a case inherits nothing from the one before, but two tests must
// not use the server at the same time. Converted or half-converted states are made in process
// through ConvertOnce, while the command under test goes through RunCli or CliProcess. Snapshot
// turns the database into text; comparing two snapshots shows whether two ways of converting
// agree, or whether a command left things as they were.
constexpr int kRows = 300;
// Drop and Snapshot both walk this list. A table left out of it would survive into the next case,
// and its rows would go uncompared.
const char* const kTables[] = {"notes", "new_notes", "old_notes"};

// OBJECT_ID gives NULL for a name that does not exist, so the drop works for whichever of the
// three tables an earlier case left behind.
void Drop(db::Connection& c) {
  for (const char* t : kTables) {
    c.Execute(std::string("IF OBJECT_ID('") + t + "') IS NOT NULL DROP TABLE " + t);
  }
}

// Replaces the conversion's tables by a notes table holding `notes`, its
// bodies in an IMAGE column. Without indexes: this server names an index
// after its table when it is made, and keeps that name through a rename, so
// an index NoteID of the old table would take the name of the new one's.
void MakeNotes(const TdsServer& server, const std::vector<demo::Note>& notes) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  Drop(c);
  // Every column accepts NULL, so that a case can store the NULL NoteID which the conversion has
  // to refuse.
  c.Execute(
      "CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, "
      "NoteText IMAGE NULL)");
  {
    db::Recordset rs;
    rs.Open("notes", c, db::adOpenDynamic, db::adLockOptimistic);
    // An empty optional becomes a default-constructed Value, which is stored as NULL.
    auto integer = [](const std::optional<std::int64_t>& v) {
      return v ? db::Value::Integer(*v) : db::Value();
    };
    for (const demo::Note& n : notes) {
      rs.AddNew();
      rs.Fields("NoteID").SetValue(integer(n.note_id));
      rs.Fields("ClassID").SetValue(integer(n.class_id));
      rs.Fields("Time_stamp").SetValue(n.time_stamp ? db::Value::Real(*n.time_stamp) : db::Value());
      // A note without a body is stored as NULL and not as zero bytes; the two are different
      // values, and the conversion has to keep them apart.
      if (n.body) {
        rs.Fields("NoteText").AppendChunk(db::Value::Binary(*n.body));
      } else {
        rs.Fields("NoteText").SetValue(db::Value());
      }
      rs.Update();
    }
    rs.Close();
  }
}

// 300 rows pass the progress step of 250 once, which is why the demo case expects a single
// "Processed" line.
void MakeDemo(const TdsServer& server) { MakeNotes(server, demo::DemoNotes(kRows)); }

// Uses a connection of its own that ends with the call, so the test holds none while the program
// runs.
void Sql(const TdsServer& server, const std::string& sql) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  c.Execute(sql);
}

// The conversion run through a connection that refuses the statement
// starting with `refused`, as when the program is killed before it.
void ConvertCutShortAt(const TdsServer& server, const std::string& refused) {
  // The table is built over an ordinary connection, so the refusal can strike only statements of
  // the conversion itself.
  MakeDemo(server);
  auto shared = std::make_shared<test::RefusingConnection::Shared>();
  // The prefix picks the point of the cut. With "CREATE INDEX [ClassID]" the renames and the
  // NoteID index go through, and the second index is the first statement to fail.
  shared->refuse_prefix = refused;
  shared->refusal = db::Error(1, "killed");
  db::Connection conn(std::make_unique<test::RefusingConnection>(
      db::OpenConnection(server.AdoConnectionString(), "", ""), shared));
  test::RecordingWindowSystem ws;
  std::vector<std::string> statuses;
  // The -1 shows that the refusal was really met; a prefix that matches no statement would let the
  // conversion finish with 0. ASSERT_EQ returns from this helper alone, and the calling test
  // carries on with the failure recorded.
  ASSERT_EQ(test::ConvertOnce(conn, ws, statuses), -1);
}

// Converts in process and not with the convert command, so the tests of check and verify do not
// depend on that command. Afterwards notes holds the text and old_notes the rows it was made from.
void MakeConverted(const TdsServer& server) {
  MakeDemo(server);
  test::RecordingWindowSystem ws;
  std::vector<std::string> statuses;
  ASSERT_EQ(test::ConvertOnce(server.AdoConnectionString(), ws, statuses), 0);
}

// Every row of the conversion's tables, in NoteID order, and the table and
// index names: what a read-only command must leave as it was.
std::string Snapshot(const TdsServer& server) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  std::string out;
  // Appends the rows of any query whose columns are aliased a to d, one line a row, with a bar
  // after each value.
  auto read = [&](const std::string& source) {
    db::Recordset rs;
    rs.Open(source, c, db::adOpenStatic, db::adLockReadOnly);
    for (; !rs.Eof(); rs.MoveNext()) {
      for (const char* column : {"a", "b", "c", "d"}) {
        db::Value v;
        try {
          v = rs.Fields(column).GetValue();
        } catch (const db::Error&) {
          // A column the query does not have is skipped together with its bar. That lets the
          // two-column list of tables and the four-column rows share one loop.
          continue;
        }
        switch (v.kind()) {
          case db::Value::Kind::kNull:
            // NULL is written without quotes and text with them, so a NULL body and an empty one
            // ('') give different snapshots.
            out += "NULL";
            break;
          case db::Value::Kind::kInteger:
            out += std::to_string(v.AsInteger());
            break;
          case db::Value::Kind::kReal:
            out += std::to_string(v.AsReal());
            break;
          case db::Value::Kind::kText:
            out += "'" + v.AsText() + "'";
            break;
          case db::Value::Kind::kBinary:
            // The length goes before the raw bytes, because a body may itself hold a bar or a line
            // break. Two bytes are written as 0x2: and then the bytes.
            out += "0x" + std::to_string(v.AsBinary().size()) + ":" +
                   std::string(v.AsBinary().begin(), v.AsBinary().end());
            break;
        }
        out += '|';
      }
      out += '\n';
    }
  };
  // The left join keeps a table that has no index, and the sort makes equal databases give equal
  // text.
  read(
      "SELECT t.name AS a, i.name AS b FROM sys.tables t LEFT JOIN sys.indexes i ON "
      "i.object_id = t.object_id ORDER BY t.name, i.name");
  for (const char* t : kTables) {
    out += std::string("== ") + t + "\n";
    // Any failure to read is written as "absent", not only a missing table. A left-over
    // new_notes(x INT) has no NoteID and ends up here too; it is the list of tables above that
    // shows it exists.
    try {
      read(std::string("SELECT NoteID AS a, ClassID AS b, Time_stamp AS c, NoteText AS d FROM ") +
           t + " ORDER BY NoteID, ClassID");
    } catch (const db::Error& e) {
      out += "absent\n";
    }
  }
  return out;
}

// Takes the NoteIDs out of one entry of verify's report. An entry without the list gives an empty
// vector, which equals the expectation "none".
std::vector<std::int64_t> Ids(const QJsonValue& kind) {
  std::vector<std::int64_t> out;
  for (const QJsonValue& x : kind.toObject()["first_note_ids"].toArray()) {
    out.push_back(x.toInteger());
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST(TdsConvert, WritesWhatTheDialogShows) {
  QEL_REQUIRE_TDS_SERVER(server);
  struct Case {
    const char* name;
    // Called twice for each case, before the dialog and again before the program, so it must
    // rebuild the whole state from nothing.
    std::function<void()> make;
    int status;
    // What both write, fixed here (both sides run the same service, so only
    // these catch a fault in its texts): the status texts and the result
    // line, and the start of each box's line, which the server's own
    // message follows.
    std::vector<std::string> out;
    std::vector<std::string> err_starts;
    // The program's own last line on standard error, after the boxes.
    std::string closing;
  };
  const std::vector<std::string> failed = {"Starting Conversion", "Completed Conversion = -1"};
  // The third of five notes loses its NoteID, so the refusal comes after two rows have been dealt
  // with. The snapshots then also compare what the failed run leaves in new_notes.
  std::vector<demo::Note> null_id = demo::DemoNotes(5);
  null_id[2].note_id.reset();
  const Case cases[] = {
      {"demo",
       [&] { MakeDemo(server); },
       0,
       {"Starting Conversion", "Processed 250 notes...", "Completed Conversion (0)",
        "Completed Conversion = 0"},
       {},
       "^convert: " + std::to_string(kRows) + " rows copied in [0-9.:]+( s)? \\([0-9]+ rows/s\\)$"},
      {"already converted",
       [&] { MakeConverted(server); },
       0,
       {"Starting Conversion", "Completed Conversion = 1"},
       {},
       "^NoteText of notes is already text \\(NTEXT\\): nothing was changed\\.$"},
      {"NULL NoteID",
       [&] { MakeNotes(server, null_id); },
       1,
       failed,
       {"error: Conversion Failed: "},
       ""},
      {"left-over new_notes",
       [&] {
         MakeDemo(server);
         // The columns do not matter here: the name alone is enough to make the conversion's
         // CREATE TABLE fail.
         Sql(server, "CREATE TABLE new_notes(x INT)");
       },
       1,
       failed,
       {"error: Create Table Failed: "},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const test::DialogTexts shown = test::RunDialog(server.AdoConnectionString());
    // Has to be taken before the second make(), which drops everything the dialog's conversion
    // produced.
    const std::string after_dialog = Snapshot(server);
    c.make();
    const CliRun run = RunCli({"convert", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    EXPECT_EQ(shown.out, c.out);
    // An ASSERT, because the loop below uses the index of one list in the other.
    ASSERT_EQ(shown.err.size(), c.err_starts.size());
    for (std::size_t i = 0; i < shown.err.size(); ++i) {
      EXPECT_THAT(shown.err[i], ::testing::StartsWith(c.err_starts[i]));
    }
    EXPECT_THAT(Lines(run.out), ElementsAreArray(shown.out));
    std::vector<std::string> err = Lines(run.err);
    // The closing line is checked and removed, so that what remains must equal the dialog's boxes.
    // Where a case has no closing line, the program may add nothing of its own. A line such as
    // "convert: 300 rows copied in 0.5 s (600 rows/s)" matches the demo case.
    if (!c.closing.empty()) {
      ASSERT_THAT(err, Not(IsEmpty()));
      EXPECT_THAT(err.back(), ::testing::MatchesRegex(c.closing));
      err.pop_back();
    }
    EXPECT_THAT(err, ElementsAreArray(shown.err));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Snapshot(server), after_dialog);
  }
}

TEST(TdsConvert, RefusedLoginExitsWith2WithoutThePassword) {
  QEL_REQUIRE_TDS_SERVER(server);
  TdsServer wrong = server;
  // The prefix makes the password differ from the right one whatever that one is, so the login is
  // bound to be refused.
  wrong.password = "Wr0ng-" + server.password;
  for (const char* command : {"convert", "check", "verify"}) {
    SCOPED_TRACE(command);
    const CliRun run = RunCli({command, "-c", "-"}, {wrong.AdoConnectionString(), {}, false});
    // 2 stands for a connection that could not be opened, apart from the 1 of a command that ran
    // and failed.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(kCouldNotOpenConnection));
    EXPECT_THAT(run.err, Not(HasSubstr(wrong.password)));
  }
}

// --online on the server needs a NoteID that names each row, as on the
// embedded engine: refused before it changes anything.
TEST(TdsOnline, ANoteIdThatDoesNotNameEachRowIsRefusedBeforeAnythingChanges) {
  QEL_REQUIRE_TDS_SERVER(server);
  MakeDemo(server);
  // Leaves 5 in two rows and 6 in none: one repeated value, which the message counts as 1 and
  // names in brackets.
  Sql(server, "UPDATE notes SET NoteID = 5 WHERE NoteID = 6");
  const std::string before = Snapshot(server);
  const CliRun run =
      RunCli({"convert", "--online", "-c", "-"}, {server.AdoConnectionString(), {}, false});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Compared whole, so no progress line or second message can slip in beside the refusal.
  EXPECT_EQ(run.err,
            "convert --online: convert --online needs a NoteID that names each row of notes: "
            "never NULL, a whole number, each value once. In notes, 1 NoteIDs come more than "
            "once (5). Nothing was changed.\n");
  EXPECT_EQ(Snapshot(server), before);
}

TEST(TdsCheck, TellsTheStateAndChangesNothing) {
  QEL_REQUIRE_TDS_SERVER(server);
  // In the order in which the conversion creates them. The expectations below pick from this list
  // by position.
  const std::vector<std::string> indexes = {"CREATE INDEX [NoteID] ON notes(NoteID)",
                                            "CREATE INDEX [ClassID] ON notes(ClassID)",
                                            "CREATE INDEX [Time_stamp] ON notes(Time_stamp)"};
  struct Case {
    const char* name;
    std::function<void()> make;
    int status;
    std::string state;
    std::vector<std::string> finish;
  };
  // What remains once notes has become old_notes: the second rename, then all three indexes. The
  // rename has to come first, since the indexes are made on the name notes.
  std::vector<std::string> renames = {"sp_rename @objname='new_notes',@newname='notes'"};
  renames.insert(renames.end(), indexes.begin(), indexes.end());
  // The refused prefix decides how much is left to finish. Stopping at "CREATE INDEX [ClassID]"
  // leaves the NoteID index in place, so just indexes[1] and indexes[2] are expected.
  const Case cases[] = {
      {"ready", [&] { MakeDemo(server); }, 0, "ready", {}},
      {"converted", [&] { MakeConverted(server); }, 0, "converted", {}},
      {"left-over new_notes",
       [&] {
         MakeDemo(server);
         Sql(server, "CREATE TABLE new_notes(x INT)");
       },
       1,
       "blocked",
       {}},
      {"cut between the renames",
       [&] { ConvertCutShortAt(server, "sp_rename @objname='new_notes'"); }, 1,
       "swap_cut_short_between_renames", renames},
      {"cut during the indexes",
       [&] { ConvertCutShortAt(server, "CREATE INDEX [ClassID]"); },
       1,
       "swap_cut_short_during_indexes",
       {indexes[1], indexes[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string before = Snapshot(server);
    const CliRun run =
        RunCli({"check", "--json", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    EXPECT_EQ(Snapshot(server), before);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const QJsonObject r = Json(run.out);
    EXPECT_EQ(r["state"].toString().toStdString(), c.state);
    EXPECT_EQ(Strings(r["finish_statements"]), c.finish);
    if (c.state == "ready") {
      EXPECT_EQ(r["rows"].toInteger(), kRows);
    }
    // The statements finish the swap.
    if (!c.finish.empty()) {
      db::Connection conn;
      conn.Open(server.AdoConnectionString());
      // Each statement is sent by itself: T-SQL accepts a procedure call without EXEC only at the
      // start of a batch.
      for (const std::string& s : c.finish) conn.Execute(s);
      const CliRun after =
          RunCli({"check", "--json", "-c", "-"}, {server.AdoConnectionString(), {}, false});
      EXPECT_EQ(after.status, 0) << after.out;
      EXPECT_EQ(Json(after.out)["state"].toString(), "converted");
    }
  }
}

TEST(TdsVerify, FindsEveryRowChangedByHand) {
  QEL_REQUIRE_TDS_SERVER(server);
  struct Case {
    const char* name;
    const char* change;
    // Expected NoteIDs: rows of old_notes that notes lacks, rows notes has beyond them, and rows
    // present in both with other contents.
    std::vector<std::int64_t> missing, extra, different;
  };
  // For the duplicated row one copy of 99 still matches its source, so the second copy counts as
  // extra and nothing counts as different.
  const Case cases[] = {
      {"clean run", "", {}, {}, {}},
      {"altered", "UPDATE notes SET NoteText = N'changed' WHERE NoteID = 17", {}, {}, {17}},
      {"deleted", "DELETE FROM notes WHERE NoteID = 42", {42}, {}, {}},
      {"duplicated",
       "INSERT INTO notes (NoteID, ClassID, Time_stamp, NoteText) SELECT NoteID, ClassID, "
       "Time_stamp, NoteText FROM notes WHERE NoteID = 99",
       {},
       {99},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Converts anew for each case, which undoes the change made by the one before.
    MakeConverted(server);
    if (*c.change) Sql(server, c.change);
    const std::string before = Snapshot(server);
    const CliRun run =
        RunCli({"verify", "--json", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    EXPECT_EQ(Snapshot(server), before);
    const bool clean = c.missing.empty() && c.extra.empty() && c.different.empty();
    EXPECT_EQ(run.status, clean ? 0 : 1) << run.out << run.err;
    const QJsonObject r = Json(run.out);
    // Counts the rows of old_notes, so it stays 300 even where a row was deleted from notes and
    // 299 are left there.
    EXPECT_EQ(r["compared"].toInteger(), kRows);
    EXPECT_EQ(Ids(r["missing"]), c.missing);
    EXPECT_EQ(Ids(r["extra"]), c.extra);
    EXPECT_EQ(Ids(r["different"]), c.different);
  }
}

// ---------------------------------------------------------------------------
// --batch-size: multi-row INSERTs in one transaction a batch.

std::int64_t CountOf(db::Connection& c, const char* table) {
  try {
    db::Recordset rs;
    rs.Open(std::string("SELECT COUNT(*) AS n FROM ") + table, c, db::adOpenStatic,
            db::adLockReadOnly);
    return rs.Fields("n").GetValue().AsInteger();
  } catch (const db::Error&) {
    // -1 means the table cannot be read, as when it does not exist, while 0 means it is there and
    // empty. Callers rely on this and test for existence with >= 0.
    return -1;
  }
}

TEST(TdsBatchedConvert, StoresAndSaysWhatARunWithoutBatchesDoes) {
  QEL_REQUIRE_TDS_SERVER(server);
  // Bodies of 64 KB, and now and then one long enough to go by itself.
  std::vector<demo::Note> large;
  for (int i = 0; i < 40; ++i) {
    std::string text = "note " + std::to_string(i) + " caf\xc3\xa9 ";
    // Indexes 4, 13, 22 and 31 get the long body. The size is counted in UTF-8, where the accented
    // letter takes two bytes, so 32768 bytes become 32767 UTF-16 units, or 65534 bytes in the
    // column.
    const std::size_t chars = i % 9 == 4 ? 150 * 1024 : 32 * 1024;
    while (text.size() < chars) text += static_cast<char>('a' + (text.size() + i) % 26);
    large.push_back({i + 1, i % 3, 10.25 + i, demo::Utf16Le(text)});
  }
  struct Case {
    const char* name;
    const std::vector<demo::Note>* notes;
    std::vector<const char*> batches;
  };
  // 700 rows of four values: a batch of 1000 takes more parameters than one
  // request carries.
  const std::vector<demo::Note> demo_notes = demo::DemoNotes(700);
  // Size 7 divides 700 into 100 full batches, 700 takes all rows in one, and 1000 is never filled.
  // At four values a row, 700 rows make 2800 parameters, above the 2100 SQL Server takes in a
  // request.
  const Case cases[] = {
      {"demo mix", &demo_notes, {"2", "7", "700", "1000"}},
      {"bodies of 64 KB", &large, {"1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeNotes(server, *c.notes);
    // The row-by-row run sets the standard for every batch size. Both sides are quiet so that
    // their output can be compared whole; the summary of a plain run holds a time that changes
    // from run to run.
    const CliRun per_row =
        RunCli({"convert", "--quiet", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    ASSERT_EQ(per_row.status, 0) << per_row.err;
    const std::string expected = Snapshot(server);
    for (const char* batch : c.batches) {
      SCOPED_TRACE(std::string("--batch-size ") + batch);
      MakeNotes(server, *c.notes);
      const CliRun run = RunCli({"convert", "--quiet", "--batch-size", batch, "-c", "-"},
                                {server.AdoConnectionString(), {}, false});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out, per_row.out);
      EXPECT_EQ(run.err, per_row.err);
      EXPECT_EQ(Snapshot(server), expected);
      const CliRun verify =
          RunCli({"verify", "-c", "-"}, {server.AdoConnectionString(), {}, false});
      EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    }
  }
}

TEST(TdsBatchedConvert, RefusedRowGivesUpItsBatchAndTellsTheCount) {
  QEL_REQUIRE_TDS_SERVER(server);
  std::vector<demo::Note> notes = demo::DemoNotes(kRows);
  // The 130th row falls in the third batch of 50, rows 101 to 150. Rows 101 to 129 are given up
  // with it, so 100 rows remain.
  notes[129].note_id.reset();
  MakeNotes(server, notes);
  const CliRun run = RunCli({"convert", "--batch-size", "50", "-c", "-"},
                            {server.AdoConnectionString(), {}, false});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("error: Conversion Failed: "));
  EXPECT_THAT(run.err, HasSubstr("new_notes holds 100 rows"));
  db::Connection c;
  c.Open(server.AdoConnectionString());
  EXPECT_EQ(CountOf(c, "new_notes"), 100);
  db::Recordset rs;
  // Together with the count of 100, the lowest and highest NoteID show that the rows kept are the
  // first two batches.
  rs.Open("SELECT MIN(NoteID) AS lo, MAX(NoteID) AS hi FROM new_notes", c, db::adOpenStatic,
          db::adLockReadOnly);
  EXPECT_EQ(rs.Fields("lo").GetValue(), db::Value::Integer(1));
  EXPECT_EQ(rs.Fields("hi").GetValue(), db::Value::Integer(100));
}

TEST(TdsBatchedConvert, KillLosesNoStoredRowAndLeavesWholeBatches) {
  QEL_REQUIRE_TDS_SERVER(server);
  constexpr int kMany = 4000;
  constexpr std::int64_t kBatch = 50;
  // Used both to build the notes and to check the copy, so the two cannot drift apart.
  auto body = [](std::int64_t i) { return "note " + std::to_string(i) + " caf\xc3\xa9"; };
  std::vector<demo::Note> notes;
  for (int i = 0; i < kMany; ++i) {
    notes.push_back({i + 1, i % 5, 40000.0 + i, demo::Utf16Le(body(i))});
  }
  MakeNotes(server, notes);
  db::Connection watcher;
  watcher.Open(server.AdoConnectionString());
  int cut_mid_copy = 0;
  for (const unsigned seed : {11u, 12u, 13u, 14u, 15u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // At most 2500 of 4000 rows, so at least 30 batches are still to be copied when the wait ends
    // and the kill has room to land in the copy.
    const std::int64_t threshold = std::uniform_int_distribution<std::int64_t>(0, 2500)(rng);
    const int extra_us = std::uniform_int_distribution<int>(0, 5000)(rng);
    // A run killed during the copy leaves notes as it was, and the table is used again. It is
    // rebuilt only when a run got as far as the renames.
    if (CountOf(watcher, "notes") != kMany || CountOf(watcher, "old_notes") >= 0) {
      MakeNotes(server, notes);  // the run before ended the conversion
    }
    test::CliProcess program({"convert", "--batch-size", std::to_string(kBatch), "-c", "-"},
                             {server.AdoConnectionString(), {}, false});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // CountOf gives -1 until new_notes exists, which also counts as below the threshold. A
    // threshold of 0 skips the wait, and the deadline ends it if the count is never reached.
    while (threshold > 0 && CountOf(watcher, "new_notes") < threshold &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Up to 5 ms more, so that the kill does not always come right after a batch was stored.
    std::this_thread::sleep_for(std::chrono::microseconds(extra_us));
    kill(program.pid(), SIGKILL);
    const CliRun run = program.Wait();
    // 137 is the status of a program ended by SIGKILL; with any other it ended by itself. If
    // old_notes exists the renames had begun. Neither says anything about a cut in the copy.
    if (run.status != 128 + SIGKILL || CountOf(watcher, "old_notes") >= 0) continue;
    std::int64_t n = CountOf(watcher, "new_notes");
    if (n < 0) continue;  // killed before new_notes was made
    ++cut_mid_copy;
    EXPECT_EQ(n % kBatch, 0) << n << " rows";
    // The threshold rounded down to whole batches: 1234 becomes 24 * 50 = 1200. Rows the watcher
    // has already seen must survive the kill.
    EXPECT_GE(n, threshold / kBatch * kBatch);
    db::Recordset rs;
    rs.Open("SELECT NoteID, ClassID, Time_stamp, NoteText FROM new_notes ORDER BY NoteID", watcher,
            db::adOpenStatic, db::adLockReadOnly);
    // The NoteID must be i + 1 at every step, so a gap, a repeated row or a row from a later batch
    // stops the test at once.
    std::int64_t i = 0;
    for (; !rs.Eof(); rs.MoveNext(), ++i) {
      ASSERT_EQ(rs.Fields("NoteID").GetValue(), db::Value::Integer(i + 1));
      ASSERT_EQ(rs.Fields("ClassID").GetValue(), db::Value::Integer(i % 5));
      ASSERT_EQ(rs.Fields("Time_stamp").GetValue(), db::Value::Real(40000.0 + i));
      ASSERT_EQ(rs.Fields("NoteText").GetValue(), db::Value::Text(body(i)));
    }
    rs.Close();
    EXPECT_EQ(i, n);
    // Clears the way for the next seed, whose conversion would otherwise fail because new_notes
    // already exists.
    watcher.Execute("DROP TABLE new_notes");
  }
  // Runs that were killed too early or too late are skipped above without a check, so this keeps
  // the test from passing with next to nothing examined.
  EXPECT_GE(cut_mid_copy, 3) << "too few kills landed in the copy";
}

}  // namespace
}  // namespace qel
