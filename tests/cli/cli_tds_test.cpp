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

constexpr int kRows = 300;
const char* const kTables[] = {"notes", "new_notes", "old_notes"};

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
  c.Execute(
      "CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, "
      "NoteText IMAGE NULL)");
  {
    db::Recordset rs;
    rs.Open("notes", c, db::adOpenDynamic, db::adLockOptimistic);
    auto integer = [](const std::optional<std::int64_t>& v) {
      return v ? db::Value::Integer(*v) : db::Value();
    };
    for (const demo::Note& n : notes) {
      rs.AddNew();
      rs.Fields("NoteID").SetValue(integer(n.note_id));
      rs.Fields("ClassID").SetValue(integer(n.class_id));
      rs.Fields("Time_stamp").SetValue(n.time_stamp ? db::Value::Real(*n.time_stamp) : db::Value());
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

void MakeDemo(const TdsServer& server) { MakeNotes(server, demo::DemoNotes(kRows)); }

void Sql(const TdsServer& server, const std::string& sql) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  c.Execute(sql);
}

// The conversion run through a connection that refuses the statement
// starting with `refused`, as when the program is killed before it.
void ConvertCutShortAt(const TdsServer& server, const std::string& refused) {
  MakeDemo(server);
  auto shared = std::make_shared<test::RefusingConnection::Shared>();
  shared->refuse_prefix = refused;
  shared->refusal = db::Error(1, "killed");
  db::Connection conn(std::make_unique<test::RefusingConnection>(
      db::OpenConnection(server.AdoConnectionString(), "", ""), shared));
  test::RecordingWindowSystem ws;
  std::vector<std::string> statuses;
  ASSERT_EQ(test::ConvertOnce(conn, ws, statuses), -1);
}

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
  auto read = [&](const std::string& source) {
    db::Recordset rs;
    rs.Open(source, c, db::adOpenStatic, db::adLockReadOnly);
    for (; !rs.Eof(); rs.MoveNext()) {
      for (const char* column : {"a", "b", "c", "d"}) {
        db::Value v;
        try {
          v = rs.Fields(column).GetValue();
        } catch (const db::Error&) {
          continue;
        }
        switch (v.kind()) {
          case db::Value::Kind::kNull:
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
            out += "0x" + std::to_string(v.AsBinary().size()) + ":" +
                   std::string(v.AsBinary().begin(), v.AsBinary().end());
            break;
        }
        out += '|';
      }
      out += '\n';
    }
  };
  read(
      "SELECT t.name AS a, i.name AS b FROM sys.tables t LEFT JOIN sys.indexes i ON "
      "i.object_id = t.object_id ORDER BY t.name, i.name");
  for (const char* t : kTables) {
    out += std::string("== ") + t + "\n";
    try {
      read(std::string("SELECT NoteID AS a, ClassID AS b, Time_stamp AS c, NoteText AS d FROM ") +
           t + " ORDER BY NoteID, ClassID");
    } catch (const db::Error& e) {
      out += "absent\n";
    }
  }
  return out;
}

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
    std::function<void()> make;
    int status;
    // The program's own last line on standard error, after the boxes.
    std::string closing;
  };
  std::vector<demo::Note> null_id = demo::DemoNotes(5);
  null_id[2].note_id.reset();
  const Case cases[] = {
      {"demo", [&] { MakeDemo(server); }, 0,
       "^convert: " + std::to_string(kRows) + " rows copied in [0-9.:]+( s)? \\([0-9]+ rows/s\\)$"},
      {"already converted", [&] { MakeConverted(server); }, 0,
       "^NoteText of notes is already text \\(NTEXT\\): nothing was changed\\.$"},
      {"NULL NoteID", [&] { MakeNotes(server, null_id); }, 1, ""},
      {"left-over new_notes",
       [&] {
         MakeDemo(server);
         Sql(server, "CREATE TABLE new_notes(x INT)");
       },
       1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const test::DialogTexts shown = test::RunDialog(server.AdoConnectionString());
    const std::string after_dialog = Snapshot(server);
    c.make();
    const CliRun run = RunCli({"convert", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    EXPECT_THAT(Lines(run.out), ElementsAreArray(shown.out));
    std::vector<std::string> err = Lines(run.err);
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
  wrong.password = "Wr0ng-" + server.password;
  for (const char* command : {"convert", "check", "verify"}) {
    SCOPED_TRACE(command);
    const CliRun run = RunCli({command, "-c", "-"}, {wrong.AdoConnectionString(), {}, false});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(kCouldNotOpenConnection));
    EXPECT_THAT(run.err, Not(HasSubstr(wrong.password)));
  }
}

TEST(TdsCheck, TellsTheStateAndChangesNothing) {
  QEL_REQUIRE_TDS_SERVER(server);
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
  std::vector<std::string> renames = {"sp_rename @objname='new_notes',@newname='notes'"};
  renames.insert(renames.end(), indexes.begin(), indexes.end());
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
    std::vector<std::int64_t> missing, extra, different;
  };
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
    MakeConverted(server);
    if (*c.change) Sql(server, c.change);
    const std::string before = Snapshot(server);
    const CliRun run =
        RunCli({"verify", "--json", "-c", "-"}, {server.AdoConnectionString(), {}, false});
    EXPECT_EQ(Snapshot(server), before);
    const bool clean = c.missing.empty() && c.extra.empty() && c.different.empty();
    EXPECT_EQ(run.status, clean ? 0 : 1) << run.out << run.err;
    const QJsonObject r = Json(run.out);
    EXPECT_EQ(r["compared"].toInteger(), kRows);
    EXPECT_EQ(Ids(r["missing"]), c.missing);
    EXPECT_EQ(Ids(r["extra"]), c.extra);
    EXPECT_EQ(Ids(r["different"]), c.different);
  }
}

// Ctrl-C in the middle of the copy on the server: the program stops after a
// stored row, says how many new_notes holds, and leaves notes as it was.
TEST(TdsConvert, CtrlCStopsAfterTheRowBeingStored) {
  QEL_REQUIRE_TDS_SERVER(server);
  constexpr int kMany = 3000;
  MakeNotes(server, demo::DemoNotes(kMany));
  const std::string before = Snapshot(server);
  db::Connection watcher;
  watcher.Open(server.AdoConnectionString());
  auto count = [&](const char* table) -> std::int64_t {
    try {
      db::Recordset rs;
      rs.Open(std::string("SELECT COUNT(*) AS n FROM ") + table, watcher, db::adOpenStatic,
              db::adLockReadOnly);
      return rs.Fields("n").GetValue().AsInteger();
    } catch (const db::Error&) {
      return 0;
    }
  };

  test::CliProcess program({"convert", "-c", "-"}, {server.AdoConnectionString(), {}, false});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (count("new_notes") < 300 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(program.pid(), SIGINT);
  const CliRun run = program.Wait();

  EXPECT_EQ(run.status, 130) << run.err;
  const std::int64_t rows = count("new_notes");
  EXPECT_GE(rows, 300);
  EXPECT_LT(rows, kMany);
  EXPECT_THAT(run.err, HasSubstr("new_notes holds " + std::to_string(rows) + " rows"));
  EXPECT_THAT(run.out, Not(HasSubstr(kCompletedConversion)));
  // notes is as it was; new_notes is the only other table.
  Sql(server, "DROP TABLE new_notes");
  EXPECT_EQ(Snapshot(server), before);
}

}  // namespace
}  // namespace qel
