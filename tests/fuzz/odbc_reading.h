// How a driver reads an ODBC connection string, written here apart from the
// code that writes such strings so that the fuzzers can check what it wrote.
//
// Pairs are separated by ';'; a keyword runs up to '='; a value is either
// bare, up to the next ';' with blanks around it dropped, or in braces:
//  - ODBC's rule: up to a lone '}', with "}}" standing for '}';
//  - FreeTDS's reading: raw, up to the first '}' followed by ';'.
// The reading is strict: an empty pair, a pair without '=' or text after a
// closing brace makes the whole string unreadable. FreeTDS keeps a closing
// brace that ends the whole string as part of the value, so the reading here
// takes such a string as unreadable.
//
// Before the driver, unixODBC's driver manager reads the string to choose the
// library to load (ReadAsDriverManager below, checked against the real driver
// manager by tests/odbc/driver_manager_test.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/utf16.h"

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
        while (k < n && !(text[k] == '}' && k + 1 < n && text[k + 1] == ';')) ++k;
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
    ++i;  // the ';', which starts another pair or ends the string
    if (i >= n) return pairs;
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

// What unixODBC's driver manager (2.3.11) sees of UTF-8 text handed to
// SQLDriverConnectW as UTF-16: the low byte of each unit, up to the first that
// is NUL.
inline std::string DriverManagerBytes(std::string_view utf8) {
  const std::string le = qel::db::Utf8ToUtf16Le(utf8);
  std::string out;
  for (std::size_t i = 0; i < le.size(); i += 2) {
    if (le[i] == '\0') break;
    out.push_back(le[i]);
  }
  return out;
}

// The pairs that the driver manager reads and the data source or driver it
// chooses. It never refuses a string:
//  - blanks and ';' before a keyword are skipped; the keyword runs raw up to
//    '=' (a keyword without '=' ends the reading);
//  - a value that starts with '{' right after '=' runs up to the first '}'
//    not followed by '}', "}}" standing for '}', or to the end; the next pair
//    starts right after the '}', with no ';' needed;
//  - any other value runs raw up to ';' or the end;
//  - a keyword written again (in any case) keeps its place and takes the new
//    value; of DSN and Driver/FileDSN the first written excludes the other.
struct DriverManagerReading {
  std::vector<ReadPair> pairs;  // in the driver manager's bytes
  std::optional<std::string> Value(std::string_view keyword) const {
    for (const ReadPair& p : pairs) {
      if (SameKeyword(p.keyword, keyword)) return p.value;
    }
    return std::nullopt;
  }
};

inline DriverManagerReading ReadAsDriverManager(std::string_view utf8) {
  const std::string b = DriverManagerBytes(utf8);
  const std::size_t n = b.size();
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  DriverManagerReading out;
  bool got_dsn = false, got_driver = false;
  std::size_t i = 0;
  while (true) {
    while (i < n && (space(b[i]) || b[i] == ';')) ++i;
    if (i >= n) break;
    const std::size_t eq = b.find('=', i);
    if (eq == std::string::npos) break;
    ReadPair pair;
    pair.keyword = b.substr(i, eq - i);
    i = eq + 1;
    if (i < n && b[i] == '{') {
      ++i;
      while (i < n && (b[i] != '}' || (i + 1 < n && b[i + 1] == '}'))) {
        pair.value.push_back(b[i]);
        i += b[i] == '}' ? 2 : 1;
      }
      if (i < n) ++i;  // the closing '}'
    } else {
      const std::size_t end = std::min(b.find(';', i), n);
      pair.value = b.substr(i, end - i);
      i = end;
    }
    if (SameKeyword(pair.keyword, "DSN")) {
      if (got_driver) continue;
      got_dsn = true;
    } else if (SameKeyword(pair.keyword, "DRIVER") || SameKeyword(pair.keyword, "FILEDSN")) {
      if (got_dsn) continue;
      got_driver = true;
    }
    bool merged = false;
    for (ReadPair& p : out.pairs) {
      if (SameKeyword(p.keyword, pair.keyword)) {
        p.value = pair.value;
        merged = true;
        break;
      }
    }
    if (!merged) out.pairs.push_back(std::move(pair));
  }
  return out;
}

// True when the driver manager reads from `text` exactly the pairs that the
// driver reads (`driver_pairs`, keywords unique): the same keywords, each
// with the value the driver reads as the driver manager sees it.
inline bool DriverManagerAgrees(std::string_view text, const std::vector<ReadPair>& driver_pairs) {
  const DriverManagerReading dm = ReadAsDriverManager(text);
  if (dm.pairs.size() != driver_pairs.size()) return false;
  for (const ReadPair& p : driver_pairs) {
    if (dm.Value(p.keyword) != DriverManagerBytes(p.value)) return false;
  }
  return true;
}

}  // namespace qel::fuzz
