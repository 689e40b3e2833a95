// The program's start with a scripted user: types the connection string given
// as the first argument, presses OK, and presses Cancel once the status line
// reads the second argument (when one is given). The script acts through the
// dialog's own controls, and only when the dialog handles input, at a status
// message.
#include <QApplication>
#include <QTimer>

#include "app/frm_convert_notes_to_text.h"
#include "app/qt_window_system.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  QApplication app(argc, argv);
  QApplication::setApplicationName(qel::kApplicationTitle);
  qel::QtWindowSystem window_system;
  qel::frmConvertNotesToText form(window_system);
  form.show();

  const QString cancel_at = argc > 2 ? QString::fromUtf8(argv[2]) : QString();
  QTimer watch;
  if (!cancel_at.isEmpty()) {
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (form.lblStatus->text() == cancel_at) form.cmdCancel->click();
    });
    watch.start(0);
  }
  form.txtConnection->setText(QString::fromUtf8(argv[1]));
  QTimer::singleShot(0, [&] { form.cmdOK->click(); });
  return app.exec();
}
