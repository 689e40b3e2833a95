// frmConvertNotesToText: the program's only window.
//
// The user types a connection string and presses OK; the dialog opens a
// connection with it, hands it to a new conversion service, shows the
// service's status messages in lblStatus while the conversion runs, and shows
// the conversion result in a message box. A conversion that ends with an error
// is told in a warning box and shown as the result -1. Cancel (or Esc) ends the program at
// once, also in the middle of a run.
//
// A run is synchronous inside the OK handler. The window is serviced only in
// the status handler, which lets the window system process pending events, so
// a press of OK there starts a complete nested run.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QWidget>
#include <memory>
#include <string>

#include "conversion/qeldb_notes_support.h"
#include "conversion/window_system.h"

class QCloseEvent;

namespace qel {

class frmConvertNotesToText : public QWidget {
  Q_OBJECT

 public:
  // Every message box, the processing of pending events and the end of the
  // program go through `window_system`, which must outlive the dialog.
  explicit frmConvertNotesToText(WindowSystem& window_system, QWidget* parent = nullptr);

  // Controls, in tab order (the labels take no focus).
  QPushButton* cmdOK;
  QPushButton* cmdCancel;
  QLabel* lblTitle;
  QLabel* lblStatic;
  QLineEdit* txtConnection;
  QLabel* lblStatus;

  // The service of the latest run that got past the opening of its
  // connection; empty until then. Only its Status events reach lblStatus.
  std::shared_ptr<qeldbNotesSupport> oNotesSupport;

  // Handlers of the two buttons and of the service's Status event.
  void cmdOK_Click();
  void cmdCancel_Click();
  void oNotesSupport_Status(const std::string& strMessage);

  // Client-area sizes in twips (1440 to the inch).
  static constexpr int kClientWidthTwips = 5955;
  static constexpr int kClientHeightTwips = 4080;

 protected:
  // Closing the window ends the program at once while a run is in progress,
  // and closes it normally otherwise.
  void closeEvent(QCloseEvent* event) override;
  // Enter (Return or the keypad's) presses the push button that has the
  // focus, as on the desktop the dialog comes from; neither is the default
  // button, so Enter elsewhere presses nothing.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A rectangle in twips, turned into pixels at the widget's logical DPI.
  QRect Twips(int left, int top, int width, int height) const;

  WindowSystem& window_system_;
  int runs_in_progress_ = 0;  // OK handlers on the stack, nested runs included
};

}  // namespace qel
