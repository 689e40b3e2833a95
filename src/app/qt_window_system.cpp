#include "app/qt_window_system.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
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
  // A short text makes a box narrower than its title, which the window
  // manager then cuts ("QELConv...esToText"). The title bar's font is the
  // window manager's: the box leaves room for the title in the bold
  // application font and for a title bar's buttons (a close, a minimise and a
  // maximise button and the window menu, each about two lines high and wide).
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    QFont title_font = box->font();
    title_font.setBold(true);
    const QFontMetrics metrics(title_font);
    const int width = metrics.horizontalAdvance(box->windowTitle()) + 4 * 2 * metrics.height();
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  return box;
}

// exec runs an event loop of its own and returns once the box is closed; the temporary pointer
// keeps the box alive until then.
void QtWindowSystem::MsgBox(const std::string& text, int style) { MakeMsgBox(text, style)->exec(); }

void QtWindowSystem::DoEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtWindowSystem::EndProgram() { std::_Exit(0); }

}  // namespace qel
