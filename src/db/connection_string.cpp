#include "db/connection_string.h"

#include <cctype>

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

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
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
        ++i;
        continue;
      }
      Malformed(keyword_start, "a keyword without '='");
    }
    if (trimmed.empty()) Malformed(keyword_start, "a value without a keyword");

    // Value: quoted, or everything up to the next ';' with blanks trimmed.
    while (i < n && IsBlank(text[i])) ++i;
    std::string value;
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

std::optional<std::string> ConnectionString::Get(std::string_view keyword) const {
  for (const auto& [k, v] : pairs_) {
    if (EqualsNoCase(k, keyword)) return v;
  }
  return std::nullopt;
}

void ConnectionString::Set(std::string_view keyword, std::string value) {
  for (auto& [k, v] : pairs_) {
    if (EqualsNoCase(k, keyword)) {
      k = std::string(keyword);
      v = std::move(value);
      return;
    }
  }
  pairs_.emplace_back(std::string(keyword), std::move(value));
}

}  // namespace qel::db
