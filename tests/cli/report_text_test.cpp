// What the reports print of a database's text: control characters and
// malformed UTF-8 escaped, everything else as it is.
#include "cli/report_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qel::cli {
namespace {

// Checks ReportText from two sides. A table of named inputs pins the exact escaped text, and a
// sweep over two-byte inputs checks properties that must hold for whatever comes out. The sweep
// relies on WellFormed, a small UTF-8 decoder of the test's own, so the output is judged without
// the code under test.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(ReportText, EscapesWhatCouldActOnTheTerminal) {
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\x9b"
  // followed directly by "31m" would read as one oversized escape. The NUL case passes its length,
  // 4, since a plain C string would end at the NUL.
  const Case cases[] = {
      {"plain ASCII", "NoteID 17, 'abc'", "NoteID 17, 'abc'"},
      {"letters beyond ASCII", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a title-setting sequence", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"line ends and tab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 CSI and NEL as characters",
       "\xc2\x9b"
       "31m\xc2\x85",
       "\\u009b31m\\u0085"},
      {"the last C1 and the first after it", "\xc2\x9f\xc2\xa0", "\\u009f\xc2\xa0"},
      {"a right-to-left override",
       "abc\xe2\x80\xae"
       "fed",
       "abc\\u202efed"},
      {"an isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"a lone C1 byte",
       "a\x9b"
       "b",
       "a\\x9bb"},
      {"a stray continuation byte", "\x80", "\\x80"},
      {"a sequence cut short", "a\xe2\x82", "a\\xe2\\x82"},
      {"a sequence cut short before ASCII", "\xe2\x82z", "\\xe2\\x82z"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"0xff", "\xff", "\\xff"},
      {"a backslash stays told apart from an escape", "\\x1b", "\\\\x1b"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReportText(c.in), c.out);
  }
}

// True when `s` is well-formed UTF-8 (no stray, overlong or cut-short
// sequence, no surrogate, nothing beyond U+10FFFF).
bool WellFormed(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // 0 marks a byte that cannot lead: a continuation byte, 0xC0 and 0xC1 (overlong forms alone),
    // or anything above 0xF4.
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead byte's payload bits. For e2 82 ac, n is 3 and the mask 0x0F, so cp
    // goes 0x2, 0x82, 0x20AC.
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n: e0 80 af decodes to 0x2F, below 0x800,
    // so it is overlong.
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Whatever goes in, what comes out holds no control byte and is well-formed
// UTF-8 without C1 controls.
TEST(ReportText, NoByteValueComesOutAsAControl) {
  for (int a = 0; a < 256; ++a) {
    // After 0xc2, the bytes 0x80 and 0x9b complete C1 controls, while 0xbf completes a printable
    // character.
    for (int b : {0x00, 0x1b, 0x41, 0x80, 0x9b, 0xbf, 0xc2, 0xff}) {
      std::string in{static_cast<char>(a), static_cast<char>(b)};
      const std::string out = ReportText(in);
      ASSERT_TRUE(WellFormed(out)) << a << " " << b;
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        ASSERT_FALSE(c < 0x20 || c == 0x7f) << a << " " << b;
        // U+0080 to U+009F are encoded as c2 80 to c2 9f.
        if (c == 0xc2 && i + 1 < out.size()) {
          const auto d = static_cast<unsigned char>(out[i + 1]);
          ASSERT_FALSE(d >= 0x80 && d <= 0x9f) << a << " " << b;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::cli
