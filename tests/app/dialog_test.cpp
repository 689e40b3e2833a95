// The conversion dialog on the offscreen platform: its layout, focus and keys,
// the end of the program, and whole runs on real database files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/frm_convert_notes_to_text.h"
#include "app/qt_window_system.h"
#include "db/adodb.h"
#include "demo_db.h"
#include "fake_window_system.h"
#include "support/test_support.h"

namespace qel {
namespace {

using test::FakeWindowSystem;
using test::Inspect;
using test::kEndProgramMarker;
using test::SqliteConnectionString;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::ExitedWithCode;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Pair;
using ::testing::StartsWith;

using Box = FakeWindowSystem::Box;
using Boxes = std::vector<Box>;

constexpr char kStarting[] = "Starting Conversion";
constexpr char kProcessed250[] = "Processed 250 notes...";
constexpr char kProcessed500[] = "Processed 500 notes...";
constexpr char kCompleted0[] = "Completed Conversion (0)";

// Rows of the demo database used for whole runs: two progress messages.
constexpr int kDemoRows = 600;

// The death-test child must have written nothing after the end of the program.
const std::string kEndedLast = std::string(kEndProgramMarker) + "$";

int Pixels(int twips, int dpi) { return qRound(twips * dpi / 1440.0); }

std::string Text(const QLabel* label) { return label->text().toStdString(); }

void MakeDemoDatabase(const std::string& path) {
  demo::CreateNotesDatabase(path, demo::DemoNotes(kDemoRows));
}

// What the data-access layer itself says about a connection string it cannot
// open.
std::string OpenFailure(const std::string& connection_string) {
  db::Connection connection;
  try {
    connection.Open(connection_string, "", "", db::adConnectUnspecified);
  } catch (const db::Error& e) {
    return e.Description();
  }
  ADD_FAILURE() << "opened: " << connection_string;
  return "";
}

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// ---------------------------------------------------------------------------
// Layout. Also run on a 144-dpi screen (QEL_EXPECT_DPI names the dpi then).

TEST(DialogLayout, ControlsSitAtTheirTwipsWithTheirTexts) {
  FakeWindowSystem ws;
  frmConvertNotesToText form(ws);
  const int dx = form.logicalDpiX();
  const int dy = form.logicalDpiY();
  if (const char* expected = std::getenv("QEL_EXPECT_DPI")) {
    ASSERT_EQ(dx, std::atoi(expected));
    ASSERT_EQ(dy, std::atoi(expected));
  }

  struct Control {
    QWidget* widget;
    QString text;
    int left, top, width, height;
  };
  const Control controls[] = {
      {form.cmdOK, "OK", 600, 3240, 1095, 375},
      {form.cmdCancel, "Cancel", 3840, 3240, 1095, 375},
      {form.lblTitle,
       "This utility converts the notes stored in a SQL Server BLOB (Long VarBinary) field into a "
       "Unicode Text (NText) field.",
       240, 120, 5415, 615},
      {form.lblStatic, "SQL Server ADO Connection String", 240, 960, 5415, 255},
      {form.txtConnection, "", 120, 1320, 5655, 375},
      {form.lblStatus, "", 120, 2040, 5655, 375},
  };
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  for (const Control& c : controls) {
    SCOPED_TRACE(c.widget->metaObject()->className() + (" " + c.text.toStdString()));
    EXPECT_EQ(c.widget->parentWidget(), &form);
    EXPECT_EQ(c.widget->geometry(), QRect(Pixels(c.left, dx), Pixels(c.top, dy),
                                          Pixels(c.width, dx), Pixels(c.height, dy)));
    QString text;
    if (auto* button = qobject_cast<QPushButton*>(c.widget)) text = button->text();
    if (auto* label = qobject_cast<QLabel*>(c.widget)) text = label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(c.widget)) text = edit->text();
    EXPECT_EQ(text, c.text);
  }

  const QSize client(Pixels(5955, dx), Pixels(4080, dy));
  EXPECT_EQ(form.size(), client);
  EXPECT_EQ(form.minimumSize(), client);
  EXPECT_EQ(form.maximumSize(), client);
  EXPECT_EQ(form.windowTitle(), QString("Convert Notes Blob to Text"));
  EXPECT_EQ(form.oNotesSupport, nullptr);
}

TEST(DialogLayout, LabelsWrapFromTheTopLeftAndTheExplanationTakesSeveralLines) {
  FakeWindowSystem ws;
  frmConvertNotesToText form(ws);
  for (QLabel* label : {form.lblTitle, form.lblStatic, form.lblStatus}) {
    SCOPED_TRACE(Text(label));
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->alignment(), Qt::AlignLeft | Qt::AlignTop);
  }
  const QFontMetrics metrics(form.lblTitle->font());
  EXPECT_GT(form.lblTitle->heightForWidth(form.lblTitle->width()), metrics.lineSpacing());
}

// The ink of `label` drawn with `text`: the pixels that differ from the
// background, and the rows and columns they cover.
struct Ink {
  int pixels = 0;
  int left = -1, right = -1;  // columns with ink, -1 when none
  int longest_run = 0;        // the longest unbroken run of ink in a row
  std::vector<QColor> colours;
};

Ink InkOf(QLabel* label, const QString& text) {
  label->setText(text);
  const QImage image = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QColor background = label->palette().color(QPalette::Window);
  Ink ink;
  for (int y = 0; y < image.height(); ++y) {
    int run = 0;
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c == background) {
        run = 0;
        continue;
      }
      ++ink.pixels;
      ink.longest_run = std::max(ink.longest_run, ++run);
      if (ink.left < 0 || x < ink.left) ink.left = x;
      ink.right = std::max(ink.right, x);
      ink.colours.push_back(c);
    }
  }
  return ink;
}

TEST(DialogLayout, StatusLabelIsDrawnBoldInDarkRedAndTheRestKeepsTheDefaults) {
  FakeWindowSystem ws;
  frmConvertNotesToText form(ws);
  // The font drawn: the family falls back to one installed, but the weight
  // and the size are the ones asked for (to the nearest pixel).
  const QFontInfo drawn(form.lblStatus->font());
  EXPECT_EQ(drawn.weight(), 700);
  EXPECT_NEAR(drawn.pointSizeF(), 8.25, 0.5);
  EXPECT_FALSE(drawn.italic());

  // The text drawn: every inked pixel is dark red blended into the
  // background (red above green, green and blue alike), the strongest is
  // dark red itself, and no line runs under or through the whole text.
  const QString message = QString::fromLatin1(kProcessed250);
  const Ink status = InkOf(form.lblStatus, message);
  ASSERT_GT(status.pixels, 0);
  const QColor background = form.lblStatus->palette().color(QPalette::Window);
  QColor strongest = background;
  for (const QColor& c : status.colours) {
    EXPECT_LE(std::abs(c.green() - c.blue()), 2) << c.name().toStdString();
    EXPECT_GE(c.red(), c.green()) << c.name().toStdString();
    if (c.lightness() < strongest.lightness()) strongest = c;
  }
  EXPECT_EQ(strongest, QColor(128, 0, 0));
  EXPECT_LT(status.longest_run, (status.right - status.left + 1) / 2);

  // Bold: more ink than the same text in the same font at normal weight.
  QLabel normal;
  normal.resize(form.lblStatus->size());
  QFont normal_font = form.lblStatus->font();
  normal_font.setWeight(QFont::Normal);
  normal.setFont(normal_font);
  EXPECT_GT(status.pixels, InkOf(&normal, message).pixels * 6 / 5);

  for (QWidget* other : std::initializer_list<QWidget*>{form.cmdOK, form.cmdCancel, form.lblTitle,
                                                        form.lblStatic, form.txtConnection}) {
    SCOPED_TRACE(other->metaObject()->className());
    EXPECT_EQ(other->font(), form.font());
    EXPECT_EQ(other->palette().color(QPalette::WindowText),
              form.palette().color(QPalette::WindowText));
  }
}

// ---------------------------------------------------------------------------
// A shown, active dialog on the fake window system.

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form_.show();
    form_.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form_));
  }

  // Types `connection_string` and presses OK.
  void PressOk(const std::string& connection_string) {
    form_.txtConnection->setText(QString::fromStdString(connection_string));
    form_.cmdOK->click();
  }

  // Records the status label at every DoEvents, that is once per status
  // message that reaches the dialog.
  void RecordLabel() {
    ws_.on_do_events = [this] { seen_.push_back(Text(form_.lblStatus)); };
  }

  TempDir dir_;
  FakeWindowSystem ws_;
  frmConvertNotesToText form_{ws_};
  std::vector<std::string> seen_;
};

TEST_F(DialogTest, FocusStartsOnOkAndTabGoesOkCancelConnection) {
  EXPECT_EQ(QApplication::focusWidget(), form_.cmdOK);
  for (QWidget* next :
       std::initializer_list<QWidget*>{form_.cmdCancel, form_.txtConnection, form_.cmdOK}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next);
  }
  // A click on a label leaves the focus where it was.
  for (QLabel* label : {form_.lblTitle, form_.lblStatic, form_.lblStatus}) {
    form_.txtConnection->setFocus();
    QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(QApplication::focusWidget(), form_.txtConnection) << Text(label);
  }
}

// Enter presses the button that has the focus, and nothing elsewhere:
// neither button is the default.
TEST_F(DialogTest, EnterPressesTheFocusedButtonOnly) {
  for (QPushButton* button : {form_.cmdOK, form_.cmdCancel}) {
    EXPECT_FALSE(button->isDefault());
    EXPECT_FALSE(button->autoDefault());
  }
  // With an empty connection string a press of OK shows a box.
  form_.txtConnection->setFocus();
  QTest::keyClick(form_.txtConnection, Qt::Key_Return);
  QTest::keyClick(form_.txtConnection, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_THAT(ws_.boxes, IsEmpty());

  form_.cmdOK->setFocus();
  QTest::keyClick(form_.cmdOK, Qt::Key_Return);
  QTest::keyClick(form_.cmdOK, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_THAT(ws_.boxes, ElementsAre(Pair(StartsWith("Could Not Open Connection: "), 48),
                                     Pair(StartsWith("Could Not Open Connection: "), 48)));
}

TEST_F(DialogTest, ClosingWhenIdleEndsTheApplicationsEventLoop) {
  bool closed = false;
  QTimer::singleShot(0, &form_, [&] { closed = form_.close(); });
  EXPECT_EQ(QApplication::exec(), 0);  // the fake would abort on EndProgram
  EXPECT_TRUE(closed);
  EXPECT_FALSE(form_.isVisible());
}

TEST_F(DialogTest, FailedConnectionShowsTheLibrarysDescriptionAndChangesNothing) {
  // A run before, so that the label and the service have something to keep.
  const std::string converted = dir_.File("converted.db");
  demo::CreateNotesDatabase(converted, demo::DemoNotes(3), "NTEXT");
  PressOk(SqliteConnectionString(converted));
  ASSERT_THAT(ws_.boxes, ElementsAre(Box("Completed Conversion = 1", 64)));
  ASSERT_EQ(Text(form_.lblStatus), kStarting);
  const qeldbNotesSupport* service = form_.oNotesSupport.get();
  ASSERT_NE(service, nullptr);

  const std::filesystem::path empty = dir_.path() / "empty";
  std::filesystem::create_directory(empty);
  const std::string not_a_database = dir_.File("text.db");
  std::ofstream(not_a_database) << "These are not the pages of a database, just some text.\n";

  struct Case {
    const char* name;
    std::string connection_string;
  };
  const Case cases[] = {
      {"empty string", ""},
      {"missing file", SqliteConnectionString((empty / "missing.db").string())},
      {"directory", SqliteConnectionString(empty.string())},
      {"not a database", SqliteConnectionString(not_a_database)},
      {"unknown provider", "Provider=NoSuchEngine;Data Source=" + converted},
      {"unbalanced quote", "Provider='SQLite;Data Source=" + converted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string description = OpenFailure(c.connection_string);
    EXPECT_FALSE(description.empty());
    ws_.boxes.clear();
    PressOk(c.connection_string);
    EXPECT_THAT(ws_.boxes, ElementsAre(Box("Could Not Open Connection: " + description, 48)));
    EXPECT_EQ(Text(form_.lblStatus), kStarting);
    EXPECT_EQ(form_.oNotesSupport.get(), service);
    EXPECT_THAT(Entries(empty), IsEmpty());
    EXPECT_EQ(form_.txtConnection->text().toStdString(), c.connection_string);
  }
  std::ifstream text(not_a_database);
  std::string first_line;
  std::getline(text, first_line);
  EXPECT_EQ(first_line, "These are not the pages of a database, just some text.");
}

// The text box hands on a string of any length whole: here one longer than an
// ODBC driver manager takes, which the data-access layer then refuses by its
// length.
TEST_F(DialogTest, TheTextBoxTakesAStringOfAnyLength) {
  const std::string text = "DSN=notes;Comment=" + std::string(100000, 'a');
  PressOk(text);
  EXPECT_EQ(form_.txtConnection->text().size(), static_cast<qsizetype>(text.size()));
  EXPECT_THAT(ws_.boxes,
              ElementsAre(Box("Could Not Open Connection: The connection string is too long for "
                              "the ODBC driver manager: 100018 characters, of at most 32767.",
                              48)));
}

TEST_F(DialogTest, FailedConnectionOnAFreshDialogCreatesNoService) {
  PressOk("");
  EXPECT_THAT(ws_.boxes, ElementsAre(Box("Could Not Open Connection: " + OpenFailure(""), 48)));
  EXPECT_EQ(form_.oNotesSupport, nullptr);
  EXPECT_EQ(Text(form_.lblStatus), "");
}

// Overwrites a page in the middle of the file, among the rows of "notes"
// (the indexes are built after them, at the end), with bytes that no page can
// hold.
void DamagePageOfNotes(const std::string& path) {
  const auto size = std::filesystem::file_size(path);
  constexpr std::uintmax_t kPage = 4096;
  ASSERT_GT(size, 8 * kPage);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>((size / kPage / 3) * kPage));
  const std::string junk(kPage, '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// ---------------------------------------------------------------------------
// One press of OK on databases of several kinds.

struct Outcome {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::vector<std::string> statuses;  // as the label showed them, in order
  Matcher<const Boxes&> boxes;
  std::function<void(const Inspect& db)> check;  // the database afterwards
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class DialogRunTest : public DialogTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(DialogRunTest, ShowsEveryStatusAndTheResult) {
  const Outcome& o = GetParam();
  const std::string path = dir_.File("notes.db");
  o.make(path);
  RecordLabel();
  PressOk(SqliteConnectionString(path));
  EXPECT_THAT(seen_, ElementsAreArray(o.statuses));
  EXPECT_EQ(Text(form_.lblStatus), o.statuses.back());
  EXPECT_THAT(ws_.boxes, o.boxes);
  EXPECT_NE(form_.oNotesSupport, nullptr);
  o.check(Inspect(path));
}

void Unchanged(const Inspect& db) { EXPECT_THAT(db.Tables(), ElementsAre("notes")); }

INSTANTIATE_TEST_SUITE_P(
    Databases, DialogRunTest,
    ::testing::Values(
        Outcome{"DemoDatabase",
                MakeDemoDatabase,
                {kStarting, kProcessed250, kProcessed500, kCompleted0},
                ElementsAre(Box("Completed Conversion = 0", 64)),
                [](const Inspect& db) {
                  EXPECT_THAT(db.Tables(), ElementsAre("notes", "old_notes"));
                  EXPECT_EQ(db.DeclaredType("notes", "NoteText"), "NTEXT");
                  EXPECT_EQ(db.Count("notes"), kDemoRows);
                  EXPECT_EQ(db.Count("old_notes"), kDemoRows);
                  EXPECT_THAT(db.Indexes("notes"), ElementsAre("ClassID", "NoteID", "Time_stamp"));
                }},
        Outcome{"AlreadyWideText",
                [](const std::string& path) {
                  demo::CreateNotesDatabase(path, demo::DemoNotes(3), "NTEXT");
                },
                {kStarting},
                ElementsAre(Box("Completed Conversion = 1", 64)),
                Unchanged},
        Outcome{"NoNotesTable",
                [](const std::string& path) {
                  test::RunSql(path, "CREATE TABLE notes_archive(NoteID INT, NoteText IMAGE)");
                },
                {kStarting},
                ElementsAre(Box("Conversion Failed: no such table: notes", 48),
                            Box("Completed Conversion = -1", 64)),
                [](const Inspect& db) { EXPECT_THAT(db.Tables(), ElementsAre("notes_archive")); }},
        Outcome{"NoNoteTextColumn",
                [](const std::string& path) {
                  test::RunSql(
                      path,
                      "CREATE TABLE notes(NoteID INT, ClassID INT, Time_stamp FLOAT, Body IMAGE);"
                      "INSERT INTO notes VALUES (1, 1, 45000.0, x'4100');");
                },
                {kStarting},
                ElementsAre(Box("Conversion Failed: Item cannot be found in the collection "
                                "corresponding to the requested name or ordinal.",
                                48),
                            Box("Completed Conversion = -1", 64)),
                Unchanged},
        Outcome{
            "NullNoteIdInThirdRow",
            [](const std::string& path) {
              std::vector<demo::Note> notes = demo::DemoNotes(5);
              notes[2].note_id.reset();
              demo::CreateNotesDatabase(path, notes);
            },
            {kStarting},
            ElementsAre(Box("Conversion Failed: NOT NULL constraint failed: new_notes.NoteID", 48),
                        Box("Completed Conversion = -1", 64)),
            [](const Inspect& db) {
              EXPECT_THAT(db.Tables(), ElementsAre("new_notes", "notes"));
              EXPECT_EQ(db.Count("new_notes"), 2);
              EXPECT_EQ(db.Count("notes"), 5);
            }},
        // A page of "notes" overwritten in the middle of the table: the engine
        // finds it when the copy reaches it.
        Outcome{"DamagedPage",
                [](const std::string& path) {
                  MakeDemoDatabase(path);
                  DamagePageOfNotes(path);
                },
                {kStarting},
                ElementsAre(Box("Conversion Failed: database disk image is malformed", 48),
                            Box("Completed Conversion = -1", 64)),
                [](const Inspect& db) {
                  EXPECT_THAT(db.Tables(), ElementsAre("new_notes", "notes"));
                  EXPECT_EQ(db.DeclaredType("notes", "NoteText"), "IMAGE");
                }},
        Outcome{"LeftOverNewNotes",
                [](const std::string& path) {
                  demo::CreateNotesDatabase(path, demo::DemoNotes(5));
                  test::RunSql(path, "CREATE TABLE new_notes(x INT)");
                },
                {kStarting},
                ElementsAre(Pair(StartsWith("Create Table Failed: "), 48),
                            Box("Completed Conversion = -1", 64)),
                [](const Inspect& db) {
                  EXPECT_THAT(db.Tables(), ElementsAre("new_notes", "notes"));
                  EXPECT_EQ(db.Count("new_notes"), 0);
                }}),
    [](const ::testing::TestParamInfo<Outcome>& info) { return std::string(info.param.name); });

// Another program takes the write lock in the middle of the copy and keeps it
// for longer than the engine waits: the copy ends with the engine's error,
// told as a failure, and "notes" is as it was.
TEST_F(DialogTest, WriterHoldingTheLockDuringTheCopyIsToldAsAFailure) {
  const std::string path = dir_.File("notes.db");
  MakeDemoDatabase(path);
  sqlite3* other = nullptr;
  ws_.on_do_events = [&] {
    if (other != nullptr || Text(form_.lblStatus) != kProcessed250) return;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  };
  PressOk(SqliteConnectionString(path));
  sqlite3_close(other);

  EXPECT_THAT(ws_.boxes, ElementsAre(Box("Conversion Failed: database is locked", 48),
                                     Box("Completed Conversion = -1", 64)));
  EXPECT_EQ(Text(form_.lblStatus), kProcessed250);
  const Inspect db(path);
  EXPECT_THAT(db.Tables(), ElementsAre("new_notes", "notes"));
  EXPECT_EQ(db.Count("new_notes"), 250);
  EXPECT_EQ(db.Count("notes"), kDemoRows);
  EXPECT_EQ(db.DeclaredType("notes", "NoteText"), "IMAGE");
}

TEST_F(DialogTest, EachPressUsesANewServiceAndASecondRunFindsTheColumnConverted) {
  const std::string path = dir_.File("notes.db");
  MakeDemoDatabase(path);
  PressOk(SqliteConnectionString(path));
  const std::shared_ptr<qeldbNotesSupport> first = form_.oNotesSupport;

  RecordLabel();
  PressOk(SqliteConnectionString(path));
  EXPECT_THAT(seen_, ElementsAre(kStarting));
  EXPECT_THAT(ws_.boxes, ElementsAre(Box("Completed Conversion = 0", 64),
                                     Box("Completed Conversion = 1", 64)));
  EXPECT_NE(form_.oNotesSupport, nullptr);
  EXPECT_NE(form_.oNotesSupport, first);
  EXPECT_THAT(Inspect(path).Tables(), ElementsAre("notes", "old_notes"));
}

// ---------------------------------------------------------------------------
// A press of OK handled inside a run: a complete second run nested in the
// first, after which only the second service's messages reach the label.

struct Nested {
  const char* name;
  std::string press_at;           // the status message at which OK is pressed
  std::vector<std::string> seen;  // the label at each DoEvents
  Matcher<const Boxes&> boxes;    // inner run's first
  std::string label_after;
};

void PrintTo(const Nested& n, std::ostream* os) { *os << n.name; }

class DialogNestedRunTest : public DialogTest, public ::testing::WithParamInterface<Nested> {};

TEST_P(DialogNestedRunTest, SecondRunTakesOverTheLabel) {
  const Nested& n = GetParam();
  const std::string path = dir_.File("notes.db");
  MakeDemoDatabase(path);
  const qeldbNotesSupport* outer = nullptr;
  const qeldbNotesSupport* inner = nullptr;
  ws_.on_do_events = [&] {
    seen_.push_back(Text(form_.lblStatus));
    if (outer == nullptr) {
      outer = form_.oNotesSupport.get();
    } else if (inner == nullptr && form_.oNotesSupport.get() != outer) {
      inner = form_.oNotesSupport.get();
    }
    if (inner == nullptr && seen_.back() == n.press_at) form_.cmdOK->click();
  };
  PressOk(SqliteConnectionString(path));

  EXPECT_THAT(seen_, ElementsAreArray(n.seen));
  EXPECT_THAT(ws_.boxes, n.boxes);
  EXPECT_EQ(Text(form_.lblStatus), n.label_after);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(form_.oNotesSupport.get(), inner);

  const Inspect db(path);
  EXPECT_THAT(db.Tables(), ElementsAre("notes", "old_notes"));
  EXPECT_EQ(db.DeclaredType("notes", "NoteText"), "NTEXT");
  EXPECT_EQ(db.Count("notes"), kDemoRows);
}

INSTANTIATE_TEST_SUITE_P(
    PressOkAgain, DialogNestedRunTest,
    ::testing::Values(
        // Before the first run has opened anything: the second run converts,
        // and the first then finds the column converted.
        Nested{
            "AtTheFirstStatus",
            kStarting,
            {kStarting, kStarting, kProcessed250, kProcessed500, kCompleted0},
            ElementsAre(Box("Completed Conversion = 0", 64), Box("Completed Conversion = 1", 64)),
            kCompleted0},
        // During the first run's copy: the second run finds "new_notes" taken;
        // the first then finishes the conversion without a word in the label.
        Nested{
            "DuringTheCopy",
            kProcessed250,
            {kStarting, kProcessed250, kStarting},
            ElementsAre(Pair(StartsWith("Create Table Failed: "), 48),
                        Box("Completed Conversion = -1", 64), Box("Completed Conversion = 0", 64)),
            kStarting}),
    [](const ::testing::TestParamInfo<Nested>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The status handler on the Qt window system: the label is painted with the
// new text before the handler returns.

TEST(DialogStatus, LabelIsRepaintedBeforeTheHandlerReturns) {
  QtWindowSystem qt;
  frmConvertNotesToText form(qt);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QCoreApplication::processEvents();

  struct PaintRecorder : QObject {
    std::vector<std::string> painted;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Paint) painted.push_back(Text(static_cast<QLabel*>(watched)));
      return false;
    }
  } recorder;
  form.lblStatus->installEventFilter(&recorder);
  form.oNotesSupport_Status(kProcessed250);
  EXPECT_THAT(recorder.painted, ElementsAre(kProcessed250));
}

// ---------------------------------------------------------------------------
// Ending the program: exit code 0, and nothing of the dialog or the run
// after it (the marker is the last thing the child writes).

class DialogEndDeathTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    ws_.in_death_test = true;
  }
};

TEST_F(DialogEndDeathTest, CancelEndsTheProgram) {
  EXPECT_EXIT(
      {
        form_.cmdCancel->click();
        std::fputs("<<returned>>", stderr);
      },
      ExitedWithCode(0), kEndedLast);
}

TEST_F(DialogEndDeathTest, EnterOnTheFocusedCancelEndsTheProgram) {
  EXPECT_EXIT(
      {
        form_.cmdCancel->setFocus();
        QTest::keyClick(form_.cmdCancel, Qt::Key_Return);
        std::fputs("<<returned>>", stderr);
      },
      ExitedWithCode(0), kEndedLast);
}

class DialogEscDeathTest : public DialogEndDeathTest, public ::testing::WithParamInterface<int> {};

TEST_P(DialogEscDeathTest, EscEndsTheProgramWhateverHasTheFocus) {
  QWidget* const focus[] = {form_.cmdOK, form_.cmdCancel, form_.txtConnection};
  QWidget* widget = focus[GetParam()];
  widget->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), widget);
  EXPECT_EXIT(
      {
        QTest::keyClick(widget, Qt::Key_Escape);
        std::fputs("<<returned>>", stderr);
      },
      ExitedWithCode(0), kEndedLast);
}

std::string FocusName(const ::testing::TestParamInfo<int>& info) {
  const char* const names[] = {"cmdOK", "cmdCancel", "txtConnection"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Focus, DialogEscDeathTest, ::testing::Values(0, 1, 2), FocusName);

// Cancel, Esc or closing the window at a status message in the middle of the
// copy: the program ends there, and the rows stored so far stay stored.
struct MidRunEnd {
  const char* name;
  std::function<void(frmConvertNotesToText& form)> act;
};

void PrintTo(const MidRunEnd& m, std::ostream* os) { *os << m.name; }

class DialogMidRunDeathTest : public DialogEndDeathTest,
                              public ::testing::WithParamInterface<MidRunEnd> {};

TEST_P(DialogMidRunDeathTest, EndsInTheMiddleOfTheCopy) {
  const std::string path = dir_.File("notes.db");
  MakeDemoDatabase(path);
  ws_.on_do_events = [this] {
    if (Text(form_.lblStatus) == kProcessed250) GetParam().act(form_);
  };
  EXPECT_EXIT(
      {
        PressOk(SqliteConnectionString(path));
        std::fputs("<<returned>>", stderr);
      },
      ExitedWithCode(0), kEndedLast);

  const Inspect db(path);
  EXPECT_THAT(db.Tables(), ElementsAre("new_notes", "notes"));
  EXPECT_EQ(db.Count("new_notes"), 250);
  EXPECT_EQ(db.Count("notes"), kDemoRows);
  EXPECT_EQ(db.DeclaredType("notes", "NoteText"), "IMAGE");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DialogMidRunDeathTest,
    ::testing::Values(MidRunEnd{"Cancel",
                                [](frmConvertNotesToText& form) { form.cmdCancel->click(); }},
                      MidRunEnd{"Esc",
                                [](frmConvertNotesToText&) {
                                  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                                }},
                      MidRunEnd{"CloseWindow", [](frmConvertNotesToText& form) { form.close(); }}),
    [](const ::testing::TestParamInfo<MidRunEnd>& info) { return std::string(info.param.name); });

// An Esc that is queued before the run is handled by the Qt window system's
// DoEvents at the first status message.
TEST_F(DialogEndDeathTest, QueuedEscIsHandledAtTheFirstStatusMessage) {
  const std::string path = dir_.File("notes.db");
  MakeDemoDatabase(path);
  ws_.on_do_events = [] { QtWindowSystem().DoEvents(); };
  EXPECT_EXIT(
      {
        QCoreApplication::postEvent(
            form_.cmdOK, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        PressOk(SqliteConnectionString(path));
        std::fputs("<<returned>>", stderr);
      },
      ExitedWithCode(0), "<<DoEvents>>" + kEndedLast);
  EXPECT_THAT(Inspect(path).Tables(), ElementsAre("notes"));
}

}  // namespace
}  // namespace qel
