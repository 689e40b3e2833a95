// The Qt window system: its message boxes, the processing of pending events,
// and the end of the program.
#include "app/qt_window_system.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Shows the box of `text` and `style` through MsgBox, hands it to `inspect`
// while it is up, then types `key` on it. Returns whether the key closed it;
// a box still up 10 s after the key is closed by the test.
bool ShowAndType(const std::string& text, int style,
                 const std::function<void(QMessageBox*)>& inspect, Qt::Key key) {
  bool closed_by_key = true;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
      ADD_FAILURE() << "no modal message box is up";
      return;
    }
    inspect(box);
    QTest::keyClick(box, key);
    if (QApplication::activeModalWidget() == box) {
      QTimer::singleShot(10000, box, [&, box] {
        closed_by_key = false;
        box->done(0);
      });
    }
  });
  QtWindowSystem().MsgBox(text, style);
  return closed_by_key && QApplication::activeModalWidget() == nullptr;
}

// The image of `widget` as drawn.
QImage Drawn(QWidget* widget) { return widget->grab().toImage(); }

class QtMsgBoxTest : public ::testing::TestWithParam<BoxCase> {};

// What the box shows: its text as plain text (drawn as a plain-text label
// of the same text draws it), the style's icon, one push button; Enter and
// Esc each close it.
TEST_P(QtMsgBoxTest, ShowsTheTextAsItIsTheStylesIconAndOneButtonThatEnterAndEscPress) {
  const BoxCase& c = GetParam();
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Esc");
    const bool closed = ShowAndType(
        c.text, c.style,
        [&](QMessageBox* box) {
          EXPECT_EQ(box->windowHandle()->title(), QString("QELConvertNotesToText"));
          auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
          ASSERT_NE(label, nullptr);
          // A plain-text label beside it, in the box's palette and fonts.
          QLabel plain(box);
          plain.setTextFormat(Qt::PlainText);
          plain.setText(QString::fromStdString(c.text));
          plain.setFont(label->font());
          plain.setWordWrap(label->wordWrap());
          plain.setAlignment(label->alignment());
          plain.setContentsMargins(label->contentsMargins());
          plain.resize(label->size());
          EXPECT_EQ(Drawn(label), Drawn(&plain)) << "the text is not drawn as plain text";

          auto* icon = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
          ASSERT_NE(icon, nullptr);
          const QStyle::StandardPixmap expected = c.icon == QMessageBox::Warning
                                                      ? QStyle::SP_MessageBoxWarning
                                                      : QStyle::SP_MessageBoxInformation;
          const int size = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
          EXPECT_EQ(icon->pixmap().toImage(),
                    box->style()->standardIcon(expected, nullptr, box).pixmap(size).toImage());

          int visible_buttons = 0;
          for (auto* button : box->findChildren<QAbstractButton*>()) {
            if (button->isVisible()) ++visible_buttons;
          }
          EXPECT_EQ(visible_buttons, 1);
        },
        key);
    EXPECT_TRUE(closed);
  }
}

// However short the text, the box leaves room for its whole title in bold
// and for a title bar's window menu and three buttons, so that a window
// manager does not cut the title. A title bar is about a line and a half
// high, and its buttons are square.
TEST(QtMsgBox, IsWideEnoughForItsTitle) {
  ShowAndType(
      "Completed Conversion = 1", 64,
      [](QMessageBox* box) {
        QFont bold = box->font();
        bold.setBold(true);
        const QFontMetrics metrics(bold);
        EXPECT_GE(box->width(),
                  metrics.horizontalAdvance(box->windowTitle()) + 4 * (3 * metrics.height() / 2));
      },
      Qt::Key_Return);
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
