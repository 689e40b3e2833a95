// check's state on the T-SQL test server where a convert would meet more
// than the three tables: none of them in the catalog (a rename that may still
// be finishing), a login that may not write (checked against what its convert
// then does), and the capture of convert --online whole, in part, or a table
// of its name that is someone else's, as FindCapture and check tell them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonObject>
#include <string>
#include <vector>

#include "cli_json.h"
#include "cli_process.h"
#include "conversion/messages.h"
#include "conversion/qeldb_statements.h"
#include "db/adodb.h"
#include "demo_db.h"
#include "engine/catalog.h"
#include "engine/streamer_statements.h"
#include "support/tds_server.h"
#include "tds_sql.h"

namespace qel {
namespace {

using engine::CaptureState;
using test::CliRun;
using test::Json;
using test::Kinds;
using test::Lines;
using test::RunCli;
using test::TdsServer;
using ::testing::HasSubstr;
using ::testing::Not;

CliRun Check(const TdsServer& server) {
  return RunCli({"check", "--json", "-c", "-"}, {server.AdoConnectionString(), {}, false});
}

CliRun Convert(const TdsServer& server) {
  return RunCli({"convert", "-c", "-"}, {server.AdoConnectionString(), {}, false});
}

std::string State(const CliRun& check) { return Json(check.out)["state"].toString().toStdString(); }

std::string Message(const CliRun& check, std::size_t i) {
  return Json(check.out)["findings"]
      .toArray()[static_cast<qsizetype>(i)]
      .toObject()["message"]
      .toString()
      .toStdString();
}

// Takes away what the cases make beside the three tables (a change table
// left there would stop the online runs of other suites).
void Tidy(test::TdsSql& sql) {
  for (const char* t : {"qel_notes_changes", "notes_elsewhere"}) {
    sql.Exec(std::string("IF OBJECT_ID('") + t + "') IS NOT NULL DROP TABLE " + t);
  }
  sql.DropConversionTables();  // notes' triggers go with it
}

// notes with a few rows, and nothing else of the cases' making; all of it
// taken away again when the test ends.
class Fixture {
 public:
  explicit Fixture(test::TdsSql& sql) : sql_(sql) { Fresh(); }
  ~Fixture() {
    try {
      Tidy(sql_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  void Fresh() {
    Tidy(sql_);
    sql_.CreateNotes(demo::DemoNotes(4));
  }

 private:
  test::TdsSql& sql_;
};

TEST(TdsCheckState, NoneOfTheThreeTablesMayBeARenameStillUnderWay) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Fixture fixture(sql);
  // As the catalog may show it for a moment while the server finishes the
  // rename of a session that was stopped: none of notes, new_notes, old_notes.
  sql.Exec("EXEC sp_rename 'notes', 'notes_elsewhere'");
  const CliRun check = Check(server);
  EXPECT_EQ(State(check), "blocked") << check.out;
  EXPECT_EQ(Kinds(Json(check.out)), std::vector<std::string>{"rename_may_be_in_progress"});
  EXPECT_THAT(Message(check, 0), HasSubstr("Run check again in a moment."));
  EXPECT_EQ(check.status, 1);
  const CliRun text = RunCli({"check", "-c", "-"}, {server.AdoConnectionString(), {}, false});
  EXPECT_THAT(text.out, HasSubstr("notes: absent\nnew_notes: absent\nold_notes: absent\n"));
  EXPECT_THAT(text.out, HasSubstr("Run check again in a moment."));
  // Once a table is back, check says what it finds.
  sql.Exec("EXEC sp_rename 'notes_elsewhere', 'notes'");
  EXPECT_EQ(State(Check(server)), "ready");
}

// Creates a login of its own and a user for it in the database: the test
// needs the server to itself (as every test of the server's suites has it,
// one at a time) and a login that may create logins.
TEST(TdsCheckState, ALoginThatMayNotWriteIsBlockedAndItsConvertFails) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  static constexpr char kLogin[] = "qel_check_no_writes";
  // The tables first: the login's user holds a permission on notes.
  struct Login {
    test::TdsSql& sql;
    void Drop() {
      Tidy(sql);
      sql.DropLogin(kLogin);
    }
    ~Login() {
      try {
        Drop();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  } login{sql};
  login.Drop();
  Fixture fixture(sql);
  sql.CreateLogin(kLogin, "Only#Reads1");
  sql.Exec(std::string("GRANT SELECT ON notes TO ") + kLogin);
  TdsServer reader = server;
  reader.user = kLogin;
  reader.password = "Only#Reads1";

  const CliRun check = Check(reader);
  EXPECT_EQ(State(check), "blocked") << check.out;
  EXPECT_EQ(Kinds(Json(check.out)), std::vector<std::string>{"not_writable"}) << check.out;
  EXPECT_THAT(Message(check, 0),
              HasSubstr("The database does not take writes: this login lacks the permissions "
                        "CREATE TABLE in the database"));
  EXPECT_THAT(Message(check, 0), HasSubstr("ALTER on notes"));
  const CliRun convert = Convert(reader);
  EXPECT_EQ(convert.status, 1) << convert.out << convert.err;
  EXPECT_EQ(Lines(convert.out).back(), std::string(kCompletedConversion) + "-1");
  EXPECT_EQ(sql.ConversionTables(), std::vector<std::string>{"notes"});

  // The login that may: ready, and its convert succeeds.
  const CliRun owner = Check(server);
  EXPECT_EQ(State(owner), "ready") << owner.out;
  EXPECT_EQ(Kinds(Json(owner.out)), std::vector<std::string>{"ready"}) << owner.out;
  const CliRun converted = Convert(server);
  EXPECT_EQ(converted.status, 0) << converted.out << converted.err;
}

std::vector<std::string> Capture() {
  return engine::StatementsFor(engine::OnlineEngine::kServer).capture("INT");
}

TEST(TdsCheckState, FindCaptureAndCheckTellOursFromOthers) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Fixture fixture(sql);
  struct Case {
    const char* name;
    std::vector<std::string> make;
    CaptureState capture;
    bool change_table;
    std::vector<std::string> triggers;
    std::vector<std::string> foreign_columns;  // lower case, as this server names them
    std::string state;
    std::vector<std::string> kinds;
  };
  const std::vector<std::string> all = {"qel_notes_changes_insert", "qel_notes_changes_update",
                                        "qel_notes_changes_delete"};
  std::vector<std::string> whole = Capture();
  whole.push_back(CreateTableStatement());
  const Case cases[] = {
      {"none", {}, CaptureState::kNone, false, {}, {}, "ready", {"ready"}},
      {"whole, with new_notes",
       whole,
       CaptureState::kWhole,
       true,
       all,
       {},
       "online_cut_short",
       {"online_cut_short"}},
      {"the table with one trigger",
       {Capture()[0], Capture()[1]},
       CaptureState::kPartial,
       true,
       {"qel_notes_changes_insert"},
       {},
       "blocked",
       {"online_capture_partial"}},
      {"a table of other columns",
       {"CREATE TABLE qel_notes_changes(id INT NULL, what NVARCHAR(20) NULL)"},
       CaptureState::kForeign,
       false,
       {},
       {"id", "what"},
       "ready",
       {"ready", "change_table_name_taken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.Fresh();
    for (const std::string& s : c.make) sql.Exec(s);
    {
      db::Connection conn;
      conn.Open(server.AdoConnectionString());
      const engine::Capture found = engine::FindCapture(conn);
      EXPECT_EQ(found.state, c.capture);
      EXPECT_EQ(found.change_table, c.change_table);
      EXPECT_EQ(found.triggers, c.triggers);
      std::vector<std::string> columns;
      for (std::string column : found.foreign_columns) {
        for (char& ch : column)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        columns.push_back(column);
      }
      EXPECT_EQ(columns, c.foreign_columns);
    }
    const CliRun check = Check(server);
    EXPECT_EQ(State(check), c.state) << check.out;
    EXPECT_EQ(Kinds(Json(check.out)), c.kinds) << check.out;
  }
}

// A plain convert beside a whole capture does not ask for its triggers to be
// recreated on the new notes; it does for a trigger of the application's.
TEST(TdsCheckState, APlainConvertNamesTheApplicationsTriggersOnly) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  Fixture fixture(sql);
  for (const std::string& s : Capture()) sql.Exec(s);
  sql.Exec("CREATE TRIGGER stamp ON notes AFTER INSERT AS BEGIN SET NOCOUNT ON END");
  const CliRun run = Convert(server);
  EXPECT_THAT(run.err, HasSubstr("warning: The trigger stamp stays on old_notes")) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("qel_notes_changes"))) << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace qel
