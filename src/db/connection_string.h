// ConnectionString: the keyword=value pairs of a connection string.
//
// The grammar is the one the classic data-access library applies: pairs
// separated by ';', keywords compared case-insensitively with blanks around
// them ignored ("==" in a keyword stands for '='), values optionally enclosed
// in single or double quotes, inside which a doubled quote stands for itself.
// The last of a repeated keyword wins. Parse errors never quote the text: a
// string can hold a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::db {

class ConnectionString {
 public:
  // Throws db::Error(errc::kBadInitString) on a malformed string.
  static ConnectionString Parse(std::string_view text);

  // Value of `keyword` (any case), if present.
  std::optional<std::string> Get(std::string_view keyword) const;
  void Set(std::string_view keyword, std::string value);

  // Pairs in order of first appearance; keywords as last written.
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  // Position in pairs_ of each keyword, by its lower-case form: a string of n
  // pairs is read in time linear in n.
  std::unordered_map<std::string, std::size_t> index_;
};

// `s` with ASCII letters in lower case: the form in which keywords compare.
std::string LowerAscii(std::string_view s);

// Throws db::Error(errc::kBadInitString) when `text` holds a NUL character
// or is not valid UTF-8: no part of such a string is passed on.
void CheckConnectionText(std::string_view text);

// Case-insensitive comparison of ASCII keywords and identifiers.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace qel::db
