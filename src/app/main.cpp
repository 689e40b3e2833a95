// Program start: the conversion dialog is the program's only window.
#include <QApplication>

#include "app/frm_convert_notes_to_text.h"
#include "app/qt_window_system.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Only the application name: a display name would be appended to the
  // dialog's title bar.
  QApplication::setApplicationName(qel::kApplicationTitle);

  qel::QtWindowSystem window_system;
  qel::frmConvertNotesToText form(window_system);
  form.show();
  return app.exec();
}
