// Text from a database (a value, a name, the engine's own message) as the
// reports print it on a terminal: what could act on the terminal is shown
// escaped, never written as it is. A value can hold anything, among it an
// escape sequence that would move the cursor, rewrite the title or clear
// the screen.
#pragma once

#include <string>
#include <string_view>

namespace qel::cli {

// `text` with every control character and every byte that is not part of
// well-formed UTF-8 escaped, the rest as it is:
//   C0 controls and DEL (U+0000 to U+001F, U+007F)   \xHH  (ESC is \x1b)
//   C1 controls (U+0080 to U+009F)                   \u0080 ... \u009f
//   bidirectional embeddings, overrides, isolates    \u202e, \u2066, ...
//   a byte of malformed UTF-8 (stray, cut short,     \xHH  each byte
//   overlong, a surrogate, beyond U+10FFFF)
//   the backslash itself                             \\  (so that an escape
//                                                    in the text stays told apart)
std::string ReportText(std::string_view text);

// A message of several lines (a driver's diagnostic records, one a line) as
// the reports print it: each line as ReportText gives it, the lines after
// the first on lines of their own, indented by two blanks.
std::string ReportLines(std::string_view text);

}  // namespace qel::cli
