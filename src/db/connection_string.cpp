/*
 * Reads a connection string in one pass from left to right: a turn of the loop takes a keyword,
 * its value and the ';' behind it, and stores the pair through Set. Set keeps the pairs in a
 * vector and their positions in a map under the lower-case keyword, which Get searches, so the two
 * must change together. Parse does not look at the encoding; CheckConnectionText is a separate
 * step for that.
 */
#include "db/connection_string.h"

#include "db/error.h"

namespace qel::db {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

[[noreturn]] void Malformed(std::size_t pos, const char* what) {
  // The text itself is never quoted: it may hold a password.
  throw Error(errc::kBadInitString,
              "Format of the initialization string is not valid: " + std::string(what) +
                  " at character " + std::to_string(pos + 1) + ".");
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII letters only: keywords compare the same whatever the locale.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

void CheckConnectionText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) Malformed(i, "a NUL character");
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A sequence of 2 to 4 bytes, shortest form, no surrogate, at most U+10FFFF.
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // The bytes 0x80 to 0xBF cannot start a sequence and have length 0. The bound tested here lets
    // the loop below read text[i + k] without a check of its own.
    if (length == 0 || c > 0xF4 || i + length > text.size()) Malformed(i, "text that is not UTF-8");
    // Strips the length marker from the first byte. For E2 82 AC the length is 3, the mask 0x0F
    // leaves 2, and the two following bytes make it 0x82 and then 0x20AC.
    char32_t cp = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) Malformed(i, "text that is not UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by length: the lowest code point that needs that many bytes. C0 AF decodes to 0x2F,
    // below 0x80, and is refused as a form longer than needed.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      Malformed(i, "text that is not UTF-8");
    }
    i += length;
  }
}

ConnectionString ConnectionString::Parse(std::string_view text) {
  ConnectionString cs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Keyword, up to a single '='; "==" stands for '=' inside a keyword.
    std::string keyword;
    const std::size_t keyword_start = i;
    bool has_equals = false;
    while (i < n) {
      if (text[i] == '=') {
        // Pairs of '=' are taken from the left, so "a===b" gives the keyword "a=" and the value
        // "b".
        if (i + 1 < n && text[i + 1] == '=') {
          keyword.push_back('=');
          i += 2;
          continue;
        }
        has_equals = true;
        ++i;
        break;
      }
      if (text[i] == ';') break;
      keyword.push_back(text[i++]);
    }
    const std::string_view trimmed = TrimBlanks(keyword);
    if (!has_equals) {
      if (trimmed.empty()) {  // empty segment: ";;" or a trailing ';'
        // Blanks at the very end also arrive here, with i equal to n; stepping past n merely ends
        // the outer loop.
        ++i;
        continue;
      }
      Malformed(keyword_start, "a keyword without '='");
    }
    if (trimmed.empty()) Malformed(keyword_start, "a value without a keyword");

    // Value: quoted, or everything up to the next ';' with blanks trimmed.
    while (i < n && IsBlank(text[i])) ++i;
    std::string value;
    // Inside quotes ';' is ordinary text and blanks are kept: 'a;b''c ' is read as "a;b'c " with
    // its last blank.
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      const char quote = text[i];
      const std::size_t quote_pos = i++;
      bool closed = false;
      while (i < n) {
        if (text[i] == quote) {
          if (i + 1 < n && text[i + 1] == quote) {
            value.push_back(quote);
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        value.push_back(text[i++]);
      }
      if (!closed) Malformed(quote_pos, "a quoted value without its closing quote");
      while (i < n && IsBlank(text[i])) ++i;
      if (i < n && text[i] != ';') Malformed(i, "text after a closing quote");
    } else {
      const std::size_t start = i;
      while (i < n && text[i] != ';') ++i;
      value = std::string(TrimBlanks(text.substr(start, i - start)));
    }
    if (i < n) ++i;  // the ';'
    cs.Set(trimmed, std::move(value));
  }
  return cs;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::optional<std::string> ConnectionString::Get(std::string_view keyword) const {
  const auto it = index_.find(LowerAscii(keyword));
  // A keyword written without a value yields an empty string; nullopt means that it was not
  // written at all.
  if (it == index_.end()) return std::nullopt;
  return pairs_[it->second].second;
}

void ConnectionString::Set(std::string_view keyword, std::string value) {
  // pairs_.size() is the position a new pair is about to take; for a known keyword try_emplace
  // leaves the stored position alone.
  const auto [it, added] = index_.try_emplace(LowerAscii(keyword), pairs_.size());
  if (added) {
    pairs_.emplace_back(std::string(keyword), std::move(value));
  } else {
    // "Server=a;Database=d;SERVER=b" ends as SERVER=b followed by Database=d.
    pairs_[it->second] = {std::string(keyword), std::move(value)};
  }
}

}  // namespace qel::db
