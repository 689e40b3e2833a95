// verify on the T-SQL test server against tables made by hand: a notes that
// is not a converted table, and a Time_stamp whose values the copy keeps in
// another form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QJsonObject>
#include <string>
#include <vector>

#include "cli_json.h"
#include "cli_process.h"
#include "db/adodb.h"
#include "support/tds_server.h"

namespace qel {
namespace {

using test::CliRun;
using test::Json;
using test::RunCli;
using test::TdsServer;
using ::testing::HasSubstr;

// Each call opens its own connection and sends one batch, so no session setting carries over from
// one statement to the next.
void Sql(const TdsServer& server, const std::string& sql) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  c.Execute(sql);
}

// The cases share one server database, so a table left by one would make the next CREATE TABLE
// fail. The name notes can belong to a view or a table, and sys.tables does not list views: each
// kind needs its own lookup and its own DROP.
void Clear(const TdsServer& server) {
  for (const char* view : {"notes", "copy"}) {
    Sql(server, std::string("IF EXISTS (SELECT 1 FROM sys.views WHERE name = '") + view +
                    "') DROP VIEW " + view);
  }
  for (const char* table : {"notes", "new_notes", "old_notes", "copy"}) {
    Sql(server, std::string("IF EXISTS (SELECT 1 FROM sys.tables WHERE name = '") + table +
                    "') DROP TABLE " + table);
  }
}

// An absent key, or a value of another type, reads as an empty list, the same as a kind with no
// ids.
std::vector<std::int64_t> Ids(const QJsonValue& kind) {
  std::vector<std::int64_t> out;
  for (const QJsonValue& x : kind.toObject()["first_note_ids"].toArray()) {
    out.push_back(x.toInteger());
  }
  return out;
}

// For the cases that skip convert and so must supply both sides of the comparison themselves.
const char* const kOldNotes =
    "CREATE TABLE old_notes(NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, NoteText "
    "IMAGE NULL)";
// 0x6100 and 0x6200 are 'a' and 'b' in UTF-16LE; the third row covers a NULL body.
const char* const kOldRows =
    "INSERT INTO old_notes VALUES (1, 1, 1.5, 0x6100), (2, 1, 1.5, 0x6200), (3, 1, 1.5, NULL)";

struct Case {
  const char* name;
  // One statement per entry, because T-SQL wants CREATE VIEW to be the first statement of its
  // batch.
  std::vector<std::string> sql;  // makes the tables
  bool convert;                  // then the program's convert runs
  std::vector<std::string> after;
  // The notes_converted that verify should report. False makes verify fail even when every row
  // matches.
  bool converted;
  const char* kind;
  std::vector<std::int64_t> different;
};

TEST(TdsVerify, FindsWhatIsNotACopyAndOnlyThat) {
  QEL_REQUIRE_TDS_SERVER(server);
  // The second to fourth cases hold equal rows, so only the form of notes can fail them. In the
  // last two, INT 5 must equal FLOAT 5.0, yet 7 against 7.5 must be reported: a comparison that
  // cast the copy back to INT would truncate 7.5 to 7 and miss it.
  const Case cases[] = {
      {"a conversion",
       {"CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, NoteText "
        "IMAGE NULL)",
        "INSERT INTO notes VALUES (1, 1, 1.5, 0x6100), (2, 1, 1.5, 0x6200), (3, 1, 1.5, NULL)"},
       true,
       {},
       true,
       "table",
       {}},
      {"notes still IMAGE with the bytes of old_notes",
       {kOldNotes, kOldRows, "SELECT * INTO notes FROM old_notes"},
       false,
       {},
       false,
       "table",
       {}},
      {"a view named notes over old_notes",
       {kOldNotes, kOldRows, "CREATE VIEW notes AS SELECT * FROM old_notes"},
       false,
       {},
       false,
       "view",
       {}},
      {"a view named notes over a converted copy",
       {kOldNotes, kOldRows,
        "CREATE TABLE copy(NoteID INT NOT NULL, ClassID INT NOT NULL, Time_stamp FLOAT(53) NOT "
        "NULL, NoteText NTEXT NULL)",
        "INSERT INTO copy VALUES (1, 1, 1.5, N'a'), (2, 1, 1.5, N'b'), (3, 1, 1.5, NULL)",
        "CREATE VIEW notes AS SELECT * FROM copy"},
       false,
       {},
       false,
       "view",
       {}},
      {"an INT Time_stamp, converted to FLOAT",
       {"CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp INT NULL, NoteText "
        "IMAGE NULL)",
        "INSERT INTO notes VALUES (1, 1, 5, 0x6100), (2, 1, 7, 0x6200)"},
       true,
       {},
       true,
       "table",
       {}},
      {"an INT Time_stamp, converted, then changed by a fraction",
       {"CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp INT NULL, NoteText "
        "IMAGE NULL)",
        "INSERT INTO notes VALUES (1, 1, 5, 0x6100), (2, 1, 7, 0x6200)"},
       true,
       {"UPDATE notes SET Time_stamp = 7.5 WHERE NoteID = 2"},
       true,
       "table",
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Done before each case too, since a failed ASSERT below leaves the test without reaching the
    // last Clear.
    Clear(server);
    for (const std::string& s : c.sql) Sql(server, s);
    const test::CliOptions input{server.AdoConnectionString(), {}, false};
    if (c.convert) {
      const CliRun convert = RunCli({"convert", "-c", "-"}, input);
      ASSERT_EQ(convert.status, 0) << convert.out << convert.err;
    }
    // Runs after convert, so the change reaches the copy in notes and leaves old_notes as it was.
    for (const std::string& s : c.after) Sql(server, s);
    const CliRun json = RunCli({"verify", "--json", "-c", "-"}, input);
    const CliRun text = RunCli({"verify", "-c", "-"}, input);
    // For the view over a converted copy, different is empty but converted is false, so clean is
    // false and the expected status is 1.
    const bool clean = c.converted && c.different.empty();
    EXPECT_EQ(json.status, clean ? 0 : 1) << json.out << json.err;
    EXPECT_EQ(text.status, json.status) << text.out;
    const QJsonObject r = Json(json.out);
    EXPECT_EQ(r["notes_converted"].toBool(), c.converted) << json.out;
    EXPECT_EQ(r["notes_kind"].toString().toStdString(), c.kind);
    // Every row of old_notes is compared even when notes is a view or still IMAGE.
    EXPECT_EQ(r["compared"].toInteger(), r["old_notes_rows"].toInteger());
    EXPECT_EQ(r["missing"]["count"].toInteger(), 0);
    EXPECT_EQ(r["extra"]["count"].toInteger(), 0);
    EXPECT_EQ(Ids(r["different"]), c.different);
    EXPECT_THAT(text.out, HasSubstr(clean ? "No difference" : "notes differs from old_notes."));
  }
  Clear(server);
}

// check names a value that new_notes would not take, as the server holds it:
// with its control characters escaped.
TEST(TdsReports, CheckPrintsAValueWithItsControlsEscaped) {
  QEL_REQUIRE_TDS_SERVER(server);
  Clear(server);
  // VARCHAR lets Time_stamp hold text that is no number.
  Sql(server,
      "CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp VARCHAR(20) NULL, "
      "NoteText IMAGE NULL)");
  Sql(server, "INSERT INTO notes VALUES (1, 1, CHAR(27) + ']0;pwned' + CHAR(7), 0x6100)");
  const CliRun check = RunCli({"check", "-c", "-"}, {server.AdoConnectionString(), {}, false});
  EXPECT_EQ(check.status, 1) << check.out;
  // The doubled backslashes stand for printed escapes, \x1b as four visible characters; the next
  // check looks for the raw ESC and BEL bytes themselves.
  EXPECT_THAT(check.out, HasSubstr("'\\x1b]0;pwned\\x07'"));
  EXPECT_EQ(check.out.find_first_of("\x1b\x07"), std::string::npos) << check.out;
  Clear(server);
}

}  // namespace
}  // namespace qel
