/*
 * Shows the program's message boxes, runs pending events and ends the process through Qt and the C
 * library; MsgBox builds its box with MakeMsgBox.
 */
#include "app/qt_window_system.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <cstdlib>

namespace qel {

std::unique_ptr<QMessageBox> QtWindowSystem::MakeMsgBox(const std::string& text, int style) {
  auto box = std::make_unique<QMessageBox>();
  box->setWindowTitle(QString::fromLatin1(kApplicationTitle));
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromStdString(text));
  box->setStandardButtons(QMessageBox::Ok);
  box->setDefaultButton(QMessageBox::Ok);
  box->setEscapeButton(QMessageBox::Ok);
  box->setWindowModality(Qt::ApplicationModal);
  switch (style) {
    case kMsgBoxExclamation:
      box->setIcon(QMessageBox::Warning);
      break;
    case kMsgBoxInformation:
      box->setIcon(QMessageBox::Information);
      break;
    default:
      box->setIcon(QMessageBox::NoIcon);
      break;
  }
  return box;
}

// exec runs an event loop of its own and returns once the box is closed; the temporary pointer
// keeps the box alive until then.
void QtWindowSystem::MsgBox(const std::string& text, int style) { MakeMsgBox(text, style)->exec(); }

void QtWindowSystem::DoEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtWindowSystem::EndProgram() { std::_Exit(0); }

}  // namespace qel
