#include "dialog_texts.h"

#include <QString>

#include "app/frm_convert_notes_to_text.h"
#include "fake_window_system.h"

namespace qel::test {

DialogTexts RunDialog(const std::string& connection_string) {
  FakeWindowSystem ws;
  frmConvertNotesToText form(ws);
  DialogTexts texts;
  ws.on_do_events = [&] { texts.out.push_back(form.lblStatus->text().toStdString()); };
  form.txtConnection->setText(QString::fromStdString(connection_string));
  form.cmdOK->click();
  for (const auto& [text, style] : ws.boxes) {
    if (style == kMsgBoxExclamation) {
      // A failure is an error on the console, any other box a warning.
      const std::string head = text.substr(0, text.find(": "));
      const bool failed = (head.size() >= 6 && head.substr(head.size() - 6) == "Failed") ||
                          head == "Could Not Open Connection";
      texts.err.push_back((failed ? "error: " : "warning: ") + text);
    } else {
      texts.out.push_back(text);
    }
  }
  return texts;
}

}  // namespace qel::test
