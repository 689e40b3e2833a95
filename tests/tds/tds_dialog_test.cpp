// Whole runs of the dialog's OK handler on the T-SQL server, the connection
// string typed as a user types it for SQL Server (Provider=SQLOLEDB;...), on
// the offscreen platform with a recording window system.
//
// Where the server words a failure itself, a box is checked for our prefix,
// the driver's tag and some text after it: SQL Server says "There is already
// an object named 'new_notes' in the database.", the test server says
// `relation "new_notes" already exists`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include "app/frm_convert_notes_to_text.h"
#include "conversion/messages.h"
#include "demo_db.h"
#include "fake_window_system.h"
#include "support/tds_server.h"
#include "tds_sql.h"

namespace qel {
namespace {

using test::FakeWindowSystem;
using test::TdsSql;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::StartsWith;

using Box = FakeWindowSystem::Box;
using Boxes = std::vector<Box>;

constexpr char kStarting[] = "Starting Conversion";

// A box that starts with `prefix` followed by the driver's tag and the
// server's own words.
Matcher<const Box&> ServerBox(const std::string& prefix) {
  const std::string tagged = prefix + "[FreeTDS][SQL Server]";
  return Pair(AllOf(StartsWith(tagged), SizeIs(::testing::Gt(tagged.size()))), kMsgBoxExclamation);
}

Box Result(int result) { return {kCompletedConversion + std::to_string(result), 64}; }

// NoteID and NoteText of every row of `table`, by NoteID.
std::vector<std::vector<db::Value>> Bodies(TdsSql& sql, const std::string& table) {
  return sql.Query("SELECT NoteID, NoteText FROM " + table + " ORDER BY NoteID");
}

// The same rows as the conversion should have written them: each body's bytes
// read as UTF-16LE.
std::vector<std::vector<db::Value>> Expected(const std::vector<demo::Note>& notes) {
  std::vector<std::vector<db::Value>> rows;
  for (const demo::Note& n : notes) {
    rows.push_back({db::Value::Text(std::to_string(*n.note_id)),
                    n.body ? db::Value::Text(test::BodyText(*n.body)) : db::Value()});
  }
  return rows;
}

// Bytes of text and of a pair cut by the piece boundary, bytes of every value.
db::Bytes Filled(std::size_t size) {
  db::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i)
    b[i] = i % 2 ? 0 : static_cast<unsigned char>('a' + i % 26);
  return b;
}

db::Bytes PairAcrossTheBoundary() {
  db::Bytes b = Filled(8190);
  const db::Bytes tail = {0x3D, 0xD8, 0x00, 0xDE, 'z', 0};  // U+1F600 at byte 8190, then z
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

std::vector<demo::Note> BoundaryNotes() {
  const std::vector<std::optional<db::Bytes>> bodies = {
      db::Bytes{},
      std::nullopt,
      Filled(8191),
      Filled(8192),
      Filled(8193),
      db::Bytes{'A', 0, 'B'},
      PairAcrossTheBoundary(),
      Filled(std::size_t{1} << 20),
      Filled(200),
  };
  std::vector<demo::Note> notes;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    notes.push_back({id, id % 3, 45000.5 + static_cast<double>(i), bodies[i]});
  }
  return notes;
}

struct Outcome {
  const char* name;
  std::function<void(TdsSql& sql)> make;
  std::vector<std::string> statuses;
  Matcher<const Boxes&> boxes;
  std::function<void(TdsSql& sql)> check;
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class TdsDialogTest : public ::testing::TestWithParam<Outcome> {
 protected:
  void SetUp() override {
    form_.show();
    form_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form_));
    ws_.on_do_events = [this] { seen_.push_back(form_.lblStatus->text().toStdString()); };
  }

  void PressOk(const std::string& connection_string) {
    form_.txtConnection->setText(QString::fromStdString(connection_string));
    form_.cmdOK->click();
  }

  FakeWindowSystem ws_;
  frmConvertNotesToText form_{ws_};
  std::vector<std::string> seen_;
};

TEST_P(TdsDialogTest, ShowsEveryStatusAndTheResult) {
  QEL_REQUIRE_TDS_SERVER(server);
  const Outcome& o = GetParam();
  TdsSql sql(server);
  sql.DropConversionTables();
  o.make(sql);

  PressOk(server.AdoConnectionString());

  EXPECT_THAT(seen_, ElementsAreArray(o.statuses));
  EXPECT_THAT(ws_.boxes, o.boxes);
  o.check(sql);
  sql.DropConversionTables();
}

const std::vector<demo::Note>& Demo() {
  static const std::vector<demo::Note> notes = demo::DemoNotes(600);
  return notes;
}

void Converted(TdsSql& sql, const std::vector<demo::Note>& notes) {
  EXPECT_THAT(sql.ConversionTables(), ElementsAre("notes", "old_notes"));
  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "ntext");
  EXPECT_EQ(sql.ColumnType("old_notes", "NoteText"), "image");
  EXPECT_EQ(Bodies(sql, "notes"), Expected(notes));
  // The plain columns come over as they were.
  EXPECT_EQ(sql.Column("SELECT COUNT(*) FROM notes n JOIN old_notes o ON n.NoteID = o.NoteID "
                       "WHERE n.ClassID = o.ClassID AND n.Time_stamp = o.Time_stamp"),
            std::vector<db::Value>{db::Value::Text(std::to_string(notes.size()))});
  // SQL Server names the indexes NoteID, ClassID and Time_stamp; the test
  // server shows names of its own in sys.indexes, so the indexed columns are
  // what is compared (which it gives in lower case).
  EXPECT_THAT(sql.IndexedColumns("notes"), ElementsAre("classid", "noteid", "time_stamp"));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TdsDialogTest,
    ::testing::Values(
        Outcome{"FreshImageTable",
                [](TdsSql& sql) { sql.CreateNotes(Demo()); },
                {kStarting, "Processed 250 notes...", "Processed 500 notes...",
                 "Completed Conversion (0)"},
                ElementsAre(Result(0)),
                [](TdsSql& sql) { Converted(sql, Demo()); }},
        Outcome{"AlreadyConverted",
                [](TdsSql& sql) {
                  sql.Exec(
                      "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT(53), "
                      "NoteText NTEXT)");
                  sql.Exec("INSERT INTO notes VALUES (1, 1, 1.5, N'done')");
                },
                {kStarting},
                ElementsAre(Result(1)),
                [](TdsSql& sql) {
                  EXPECT_THAT(sql.ConversionTables(), ElementsAre("notes"));
                  EXPECT_EQ(sql.Count("notes"), 1);
                }},
        Outcome{"LeftOverNewNotes",
                [](TdsSql& sql) {
                  sql.CreateNotes(demo::DemoNotes(5));
                  sql.Exec("CREATE TABLE new_notes(x INT)");
                },
                {kStarting},
                ElementsAre(ServerBox("Create Table Failed: "), Result(-1)),
                [](TdsSql& sql) {
                  EXPECT_THAT(sql.ConversionTables(), ElementsAre("new_notes", "notes"));
                  EXPECT_EQ(sql.Count("new_notes"), 0);
                  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "image");
                }},
        Outcome{"LeftOverOldNotes",
                [](TdsSql& sql) {
                  sql.CreateNotes(demo::DemoNotes(5));
                  sql.Exec("CREATE TABLE old_notes(x INT)");
                },
                {kStarting, "Completed Conversion (-1)"},
                ElementsAre(ServerBox("Rename Current To Old Failed: "), Result(-1)),
                [](TdsSql& sql) {
                  EXPECT_THAT(sql.ConversionTables(),
                              ElementsAre("new_notes", "notes", "old_notes"));
                  EXPECT_EQ(Bodies(sql, "new_notes"), Expected(demo::DemoNotes(5)));
                  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "image");
                }},
        Outcome{"BodiesAtThePieceBoundaries",
                [](TdsSql& sql) { sql.CreateNotes(BoundaryNotes()); },
                {kStarting, "Completed Conversion (0)"},
                ElementsAre(Result(0)),
                [](TdsSql& sql) { Converted(sql, BoundaryNotes()); }},
        Outcome{"ExtraColumnInNotes",
                [](TdsSql& sql) {
                  sql.CreateNotes(demo::DemoNotes(5), "IMAGE",
                                  ", Extra NVARCHAR(20) NULL DEFAULT N'kept'");
                },
                {kStarting, "Completed Conversion (0)"},
                ElementsAre(Result(0)),
                [](TdsSql& sql) {
                  Converted(sql, demo::DemoNotes(5));
                  EXPECT_EQ(sql.ColumnType("notes", "Extra"), "");
                  EXPECT_EQ(sql.Column("SELECT DISTINCT Extra FROM old_notes"),
                            std::vector<db::Value>{db::Value::Text("kept")});
                }},
        Outcome{"NullNoteIdInTheThirdRow",
                [](TdsSql& sql) {
                  std::vector<demo::Note> notes = demo::DemoNotes(5);
                  notes[2].note_id.reset();
                  sql.CreateNotes(notes);
                },
                {kStarting},
                ElementsAre(ServerBox(kConversionFailed), Result(-1)),
                [](TdsSql& sql) {
                  EXPECT_THAT(sql.ConversionTables(), ElementsAre("new_notes", "notes"));
                  std::vector<demo::Note> first(demo::DemoNotes(2));
                  EXPECT_EQ(Bodies(sql, "new_notes"), Expected(first));
                  EXPECT_EQ(sql.ColumnType("notes", "NoteText"), "image");
                }}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

TEST(TdsDialog, WrongPasswordIsReportedWithoutWhatWasTyped) {
  QEL_REQUIRE_TDS_SERVER(server);
  FakeWindowSystem ws;
  frmConvertNotesToText form(ws);
  test::TdsServer wrong = server;
  wrong.password = "Wr0ng;pass'word=2";
  form.txtConnection->setText(QString::fromStdString(wrong.AdoConnectionString()));
  form.cmdOK->click();

  ASSERT_THAT(
      ws.boxes,
      ElementsAre(Pair(StartsWith(std::string(kCouldNotOpenConnection) + "[FreeTDS][SQL Server]"),
                       kMsgBoxExclamation)));
  for (const char* typed : {"Wr0ng;pass'word=2", "Wr0ng;pass''word=2", "Wr0ng", "word=2"}) {
    EXPECT_THAT(ws.boxes[0].first, Not(HasSubstr(typed)));
  }
  EXPECT_EQ(form.oNotesSupport, nullptr);
}

}  // namespace
}  // namespace qel
