/*
 * Reads tokens from a text view while i_ marks the next unread character. Each reader first skips
 * blanks, then looks ahead, and moves i_ past the token only on success, so a caller can try one
 * form after another at the same place. Keywords and comments get no special treatment.
 */
#include "db/sqlite/sqlite_tsql_scanner.h"

#include <cctype>
#include <charconv>

#include "db/sqlite/sqlite_engine.h"

namespace qel::db::sqlite {

// The cast matters because isspace is undefined for negative char values, which UTF-8 bytes can
// give.
void Scanner::SkipBlanks() {
  while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
}

bool Scanner::AtEnd() {
  SkipBlanks();
  return i_ >= s_.size();
}

bool Scanner::Word(std::string_view word) {
  SkipBlanks();
  // i_ never passes the end of the text, so this unsigned subtraction cannot wrap.
  if (s_.size() - i_ < word.size()) return false;
  if (Upper(s_.substr(i_, word.size())) != Upper(word)) return false;
  const std::size_t end = i_ + word.size();
  // The next character must not continue the word: ORDER does not match in ORDERS or ORDER_ID.
  if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_'))
    return false;
  i_ = end;
  return true;
}

bool Scanner::Char(char c) {
  SkipBlanks();
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

std::optional<std::string> Scanner::String() {
  SkipBlanks();
  std::size_t j = i_;
  // The N prefix is passed on j alone, so a bare name starting with N is still unread if no quote
  // follows.
  if (j < s_.size() && (s_[j] == 'N' || s_[j] == 'n')) ++j;
  if (j >= s_.size() || s_[j] != '\'') return std::nullopt;
  std::string out;
  for (++j; j < s_.size(); ++j) {
    if (s_[j] == '\'') {
      if (j + 1 < s_.size() && s_[j + 1] == '\'') {
        out.push_back('\'');
        ++j;
        continue;
      }
      i_ = j + 1;
      return out;
    }
    out.push_back(s_[j]);
  }
  return std::nullopt;
}

std::optional<std::string> Scanner::Name() {
  SkipBlanks();
  if (i_ >= s_.size()) return std::nullopt;
  const char open = s_[i_];
  if (open == '[' || open == '"') {
    const char close = open == '[' ? ']' : '"';
    std::string out;
    for (std::size_t j = i_ + 1; j < s_.size(); ++j) {
      if (s_[j] == close) {
        // A doubled closing mark stands for one: [a]]b] gives a]b.
        if (j + 1 < s_.size() && s_[j + 1] == close) {
          out.push_back(close);
          ++j;
          continue;
        }
        i_ = j + 1;
        return out;
      }
      out.push_back(s_[j]);
    }
    return std::nullopt;
  }
  std::size_t j = i_;
  // A dot ends a bare name, so dbo.notes yields dbo and leaves .notes unread.
  while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_' ||
                           s_[j] == '#' || s_[j] == '@' || s_[j] == '$')) {
    ++j;
  }
  if (j == i_) return std::nullopt;
  std::string out(s_.substr(i_, j - i_));
  i_ = j;
  return out;
}

std::optional<std::int64_t> Scanner::Integer() {
  SkipBlanks();
  std::size_t j = i_;
  if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) ++j;
  const std::size_t digits = j;
  while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
  if (j == digits) return std::nullopt;
  // Refuses 12abc and 1.5 outright instead of reading 12 or 1 and leaving the rest.
  if (j < s_.size() &&
      (std::isalpha(static_cast<unsigned char>(s_[j])) || s_[j] == '_' || s_[j] == '.')) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  const char* from = s_.data() + i_ + (s_[i_] == '+' ? 1 : 0);
  if (std::from_chars(from, s_.data() + j, v).ec != std::errc()) return std::nullopt;
  i_ = j;
  return v;
}

}  // namespace qel::db::sqlite
