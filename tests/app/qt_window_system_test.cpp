// The Qt window system: its message boxes, the processing of pending events,
// and the end of the program.
#include "app/qt_window_system.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qel {
namespace {

// The name doubles as the suffix of the generated test's name, so it must be unique in the suite
// and hold just letters, digits and underscores.
struct BoxCase {
  const char* name;
  std::string text;
  int style;
  QMessageBox::Icon icon;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class QtMsgBoxTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(QtMsgBoxTest, BearsTheApplicationTitleOneOkButtonAndTheStylesIcon) {
  const BoxCase& c = GetParam();
  const auto box = QtWindowSystem::MakeMsgBox(c.text, c.style);
  EXPECT_EQ(box->windowTitle(), QString("QELConvertNotesToText"));
  EXPECT_EQ(box->text().toStdString(), c.text);
  // Qt's default text format guesses whether a text is rich, and could then render the tags of
  // MarkupShownLiterally instead of showing them.
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->icon(), c.icon);
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  EXPECT_EQ(box->buttons().size(), 1);
  EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, QtMsgBoxTest,
    ::testing::Values(
        BoxCase{"Warning", "Could Not Open Connection: unable to open database file", 48,
                QMessageBox::Warning},
        BoxCase{"Information", "Completed Conversion = -1", 64, QMessageBox::Information},
        // A server's text is shown as it is, never read as markup.
        BoxCase{"MarkupShownLiterally", "Create Table Failed: <b>near</b> \"&amp;\"", 48,
                QMessageBox::Warning},
        BoxCase{"BeyondAscii", "Create Table Failed: 会議 — Straße 🎉", 48, QMessageBox::Warning}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

TEST(QtMsgBox, IsModalAndReturnsWhenOkIsPressed) {
  QString title;
  QString text;
  // MsgBox blocks in an event loop of its own, so the inspection is queued beforehand: the timer
  // fires once that loop runs, and the click on Ok lets MsgBox return.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  QtWindowSystem().MsgBox("Completed Conversion = 0", 64);
  EXPECT_EQ(title, QString("QELConvertNotesToText"));
  EXPECT_EQ(text, QString("Completed Conversion = 0"));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(QtDoEvents, HandlesEverythingPendingBeforeReturning) {
  int handled = 0;
  QObject receiver;
  for (int i = 0; i < 3; ++i) {
    // A queued call waits in the event queue of the thread that receiver lives in, so handled
    // stays 0 until DoEvents dispatches all three.
    QMetaObject::invokeMethod(
        &receiver, [&] { ++handled; }, Qt::QueuedConnection);
  }
  QtWindowSystem().DoEvents();
  EXPECT_EQ(handled, 3);
}

struct Noisy {
  ~Noisy() { std::fputs("<<destructor>>", stderr); }
};

TEST(QtEndProgramDeathTest, ExitsWithZeroRunningNothingMore) {
  // The $ ties the match to the end of the child's stderr: text from the atexit handler or from
  // Noisy's destructor after the ending marker makes it fail.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("<<atexit>>", stderr); });
        Noisy noisy;
        std::fputs("<<ending>>", stderr);
        QtWindowSystem().EndProgram();
      },
      ::testing::ExitedWithCode(0), "<<ending>>$");
}

}  // namespace
}  // namespace qel
