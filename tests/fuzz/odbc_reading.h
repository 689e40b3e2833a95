// How a driver reads an ODBC connection string, written here apart from the
// code that writes such strings so that the fuzzers can check what it wrote.
//
// Pairs are separated by ';'; a keyword runs up to '='; a value is either
// bare, up to the next ';' with blanks around it dropped, or in braces:
//  - ODBC's rule: up to a lone '}', with "}}" standing for '}';
//  - FreeTDS's reading: raw, up to the first '}' that ends the string or
//    precedes ';'.
// The reading is strict: an empty pair, a pair without '=' or text after a
// closing brace makes the whole string unreadable.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::fuzz {

enum class Reading { kOdbc, kFreeTds };

struct ReadPair {
  std::string keyword;
  std::string value;
};

inline bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  return s;
}

inline bool SameKeyword(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

inline std::optional<std::vector<ReadPair>> ReadOdbcString(std::string_view text, Reading rule) {
  std::vector<ReadPair> pairs;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (true) {
    const std::size_t eq = text.find_first_of("=;", i);
    if (eq == std::string_view::npos || text[eq] != '=') return std::nullopt;
    ReadPair pair;
    pair.keyword = std::string(TrimBlanks(text.substr(i, eq - i)));
    if (pair.keyword.empty()) return std::nullopt;
    i = eq + 1;
    while (i < n && IsBlankChar(text[i])) ++i;
    if (i < n && text[i] == '{') {
      std::size_t k = i + 1;
      if (rule == Reading::kOdbc) {
        while (true) {
          if (k >= n) return std::nullopt;
          if (text[k] == '}') {
            if (k + 1 < n && text[k + 1] == '}') {
              pair.value.push_back('}');
              k += 2;
              continue;
            }
            break;
          }
          pair.value.push_back(text[k++]);
        }
      } else {
        while (k < n && !(text[k] == '}' && (k + 1 == n || text[k + 1] == ';'))) ++k;
        if (k >= n) return std::nullopt;
        pair.value = std::string(text.substr(i + 1, k - i - 1));
      }
      i = k + 1;
      while (i < n && IsBlankChar(text[i])) ++i;
      if (i < n && text[i] != ';') return std::nullopt;
    } else {
      std::size_t end = text.find(';', i);
      if (end == std::string_view::npos) end = n;
      pair.value = std::string(TrimBlanks(text.substr(i, end - i)));
      i = end;
    }
    pairs.push_back(std::move(pair));
    if (i >= n) return pairs;
    ++i;  // the ';', which must start another pair
  }
}

inline std::string ToLowerAscii(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The value of `keyword` (any case); nullopt when absent.
inline std::optional<std::string> ValueOf(const std::vector<ReadPair>& pairs,
                                          std::string_view keyword) {
  for (const ReadPair& p : pairs) {
    if (SameKeyword(p.keyword, keyword)) return p.value;
  }
  return std::nullopt;
}

// True when no keyword appears twice (in any case).
inline bool KeywordsUnique(const std::vector<ReadPair>& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    for (std::size_t j = i + 1; j < pairs.size(); ++j) {
      if (SameKeyword(pairs[i].keyword, pairs[j].keyword)) return false;
    }
  }
  return true;
}

}  // namespace qel::fuzz
