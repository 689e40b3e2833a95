// The scanner that reads the T-SQL statements the embedded provider answers
// as the server would (sqlite_server_statements.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::db::sqlite {

// A tiny scanner over T-SQL text: blanks, words, 'strings', [names].
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void SkipBlanks();
  bool AtEnd();
  // Consumes `word` (case-insensitive) when it comes next as a whole word.
  bool Word(std::string_view word);
  bool Char(char c);
  // 'text' or N'text', a doubled quote standing for itself.
  std::optional<std::string> String();
  // A name: [bracketed], "quoted" or bare.
  std::optional<std::string> Name();
  // A whole number in decimal, with an optional sign; nullopt (nothing
  // consumed) when none comes next or it does not fit 64 bits.
  std::optional<std::int64_t> Integer();
  std::string_view Rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace qel::db::sqlite
