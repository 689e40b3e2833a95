// The two engines' ways of reading the definition of notes and composing
// what keeps it (kept_schema.h), and the reading of their SQL text they share.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/adodb.h"
#include "engine/kept_schema.h"

namespace qel::engine {

KeptSchema EmbeddedKeptSchema(db::Connection& conn, TextType type, const std::string& table);
KeptSchema ServerKeptSchema(db::Connection& conn, TextType type, const std::string& table);

// The names that the converted table's objects take where old_notes keeps
// theirs: the name with kRenamedSuffix, cut to the length every engine
// keeps. Where the database holds that name already (a table that revert
// put aside keeps the names an earlier conversion gave), a number follows
// the suffix: ..._converted_2, ..._converted_3, ... Each name given is taken
// from then on, in any case.
class FreeNames {
 public:
  // `taken`: the names the database holds, in any case.
  explicit FreeNames(const std::vector<std::string>& taken);
  std::string For(const std::string& name);

 private:
  std::set<std::string> taken_;  // lower case
};

// `name` without the suffix that FreeNames gave it, if it has one.
std::string NameBeforeSuffix(const std::string& name);

// A piece of SQL text: a word, a quoted or bracketed name (`text` without
// its quotes), a string, a punctuation mark; comments are skipped.
struct SqlToken {
  enum Kind { kWord, kName, kString, kPunct, kEnd } kind = kEnd;
  std::string text;
  std::size_t begin = 0, end = 0;
  bool Is(std::string_view word) const;  // a word, in any case
  bool IsPunct(char c) const { return kind == kPunct && text.size() == 1 && text[0] == c; }
};

class SqlScanner {
 public:
  explicit SqlScanner(std::string_view sql, std::size_t from = 0) : s_(sql), i_(from) {}
  SqlToken Next();

 private:
  std::string_view s_;
  std::size_t i_;
};

// Where the name that follows the word `after` (TRIGGER, TABLE, INDEX) in a
// CREATE statement begins and ends, a schema's prefix included; nullopt when
// the text does not read so.
struct TextSpan {
  std::size_t begin = 0, end = 0;
  std::string name;  // the last part, without quotes
};
std::optional<TextSpan> NameAfter(std::string_view sql, std::string_view after);

// `name` written as `original` (the name it takes the place of) is: bare
// where both are plain words, else between `open` and `close`.
std::string NameLike(std::string_view original, const std::string& name, char open, char close);

}  // namespace qel::engine
