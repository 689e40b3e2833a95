// The dialog run on a database, for comparing the command-line program's
// output with it: the status texts the label showed and the boxes, turned
// into the lines that convert writes for them.
#pragma once

#include <string>
#include <vector>

namespace qel::test {

struct DialogTexts {
  std::vector<std::string> out;  // status texts, then the result box's text
  std::vector<std::string> err;  // "error: " or "warning: " and the text of each box of style 48
};

// Types `connection_string` into a fresh dialog on a recording window system,
// presses OK and turns what it showed into convert's lines.
DialogTexts RunDialog(const std::string& connection_string);

}  // namespace qel::test
