#include "dialog_texts.h"

#include <QString>

#include "app/frm_convert_notes_to_text.h"
#include "cli/console.h"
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
      // As the console labels it: a failure an error, any other box a warning.
      texts.err.push_back(cli::BoxLabel(text, style) + text);
    } else {
      texts.out.push_back(text);
    }
  }
  return texts;
}

}  // namespace qel::test
