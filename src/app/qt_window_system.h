// QtWindowSystem: the program's window system on Qt Widgets.
#pragma once

#include <QMessageBox>
#include <memory>
#include <string>

#include "conversion/window_system.h"

namespace qel {

// The title every message box bears; also the application's name.
inline constexpr char kApplicationTitle[] = "QELConvertNotesToText";

class QtWindowSystem : public WindowSystem {
 public:
  // Application-modal box with the application's title, the text shown as
  // plain text, a single OK button, and the warning icon for style 48 or the
  // information icon for style 64.
  void MsgBox(const std::string& text, int style) override;
  // Handles every pending event (painting, input, button presses) and returns.
  void DoEvents() override;
  // Ends the process with exit code 0 at once: no destructors, no exit
  // handlers, nothing flushed.
  [[noreturn]] void EndProgram() override;

  // The box MsgBox shows, before it is shown.
  static std::unique_ptr<QMessageBox> MakeMsgBox(const std::string& text, int style);
};

}  // namespace qel
