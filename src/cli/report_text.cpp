/*
 * Turns arbitrary bytes into text that can be printed on a terminal, working through the input
 * from left to right. ASCII is settled byte by byte; anything higher must first decode as a
 * well-formed UTF-8 sequence, and is then copied whole or escaped by its code point. Messages of
 * several lines are split first, so that their line ends survive the escaping.
 */
#include "cli/report_text.h"

#include <cstdint>
#include <cstdio>

namespace qel::cli {

namespace {

void Hex(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

void Code(std::string& out, std::uint32_t cp) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  out += buf;
}

// Code points shown escaped although well formed: C1 controls, and the
// formatting characters that reorder the text around them.
bool Hidden(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (2 to 4)
// with its code point, or 0.
std::size_t Sequence(std::string_view s, std::uint32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty. When 0 is returned, `cp` may hold a partial value and must not be used.
  const unsigned char lead = b(0);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes
  // need.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string ReportText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        Hex(out, c);
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = Sequence(text.substr(i), cp);
    if (n == 0) {
      // Only one byte is consumed, so the next is tried afresh: E2 82 41 comes out as \xe2\x82A.
      Hex(out, c);
      ++i;
    } else if (Hidden(cp)) {
      Code(out, cp);
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string ReportLines(std::string_view text) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    // Dropped before the escaping, which would show it as \x0d.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += (at == 0 ? "" : "\n  ") + ReportText(line);
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

}  // namespace qel::cli
