// Program start: the conversion dialog is the program's only window.
#include <QApplication>
#include <QIcon>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/frm_convert_notes_to_text.h"
#include "app/qt_window_system.h"

namespace {

// Name of the dialog in the desktop's eyes: the file name of its desktop
// entry (without .desktop) and of its icon.
constexpr char kDesktopFileName[] = "com.example.qelconvertnotestotext";

bool IsSet(const char* name) { return !qEnvironmentVariableIsEmpty(name); }

// Why the dialog cannot open a window, in words for the person who started it.
[[noreturn]] void NoDisplay(const std::string& why) {
  std::fprintf(stderr,
               "%s: needs a display to show its window, and %s; "
               "to convert without a display, use qel-convert-notes\n",
               qel::kApplicationTitle, why.c_str());
  std::exit(1);
}

// Qt's messages while it connects to the window system. A platform that
// cannot be opened ends in a fatal message ("Reinstalling the application
// may fix this problem") and an abort; that becomes the one line of
// NoDisplay instead. Other messages are kept and passed on once Qt is up.
std::vector<std::pair<QtMsgType, QString>> g_start_messages;

void OnStartMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) {
    const QString display = qEnvironmentVariable("DISPLAY");
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb"))) {
      NoDisplay("the window system \"" + platform.toStdString() + "\" cannot be opened");
    } else if (!display.isEmpty()) {
      NoDisplay("the display \"" + display.toStdString() + "\" cannot be opened");
    }
    NoDisplay("the window system cannot be reached");
  }
  g_start_messages.emplace_back(type, message);
}

}  // namespace

int main(int argc, char** argv) {
  bool platform_argument = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-platform") platform_argument = true;
  }
  if (!platform_argument && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY") &&
      !IsSet("QT_QPA_PLATFORM")) {
    NoDisplay("none is set (neither DISPLAY nor WAYLAND_DISPLAY)");
  }

  const QtMessageHandler previous = qInstallMessageHandler(OnStartMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  for (const auto& [type, message] : g_start_messages) {
    qt_message_output(type, QMessageLogContext(), message);
  }
  g_start_messages.clear();

  // Only the application name: a display name would be appended to the
  // dialog's title bar.
  QApplication::setApplicationName(qel::kApplicationTitle);
  // The running window is matched to its desktop entry and shows its icon.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileName));
  QApplication::setWindowIcon(
      QIcon(QStringLiteral(":/icons/%1.svg").arg(QString::fromLatin1(kDesktopFileName))));

  qel::QtWindowSystem window_system;
  qel::frmConvertNotesToText form(window_system);
  form.show();
  return app.exec();
}
