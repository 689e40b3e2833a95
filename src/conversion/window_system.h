// WindowSystem: what the program needs of the desktop, as an interface.
//
// The conversion service and the dialog reach message boxes, the processing of
// pending window events and the immediate end of the program only through this
// interface. The application hands in the Qt implementation; tests hand in a
// recorder.
#pragma once

#include <string>

namespace qel {

// Message-box styles: a single OK button with the given icon.
inline constexpr int kMsgBoxExclamation = 48;
inline constexpr int kMsgBoxInformation = 64;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Shows a modal message box bearing the application's title and waits until
  // the user closes it.
  virtual void MsgBox(const std::string& text, int style) = 0;
  // Processes every pending window event, then returns.
  virtual void DoEvents() = 0;
  // Ends the program at once: no further code of the caller runs.
  [[noreturn]] virtual void EndProgram() = 0;
};

}  // namespace qel
