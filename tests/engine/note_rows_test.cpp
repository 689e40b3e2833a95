// The values verify compares: a value and its copy alike however the engine
// keeps each, and a real change never hidden.
#include "engine/note_rows.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::engine {
namespace {

using db::Value;

// Writes a value with a letter for its kind, so that an integer 5 (I5) and a real 5 (R5.000000)
// cannot pass for each other. Text is quoted to make blanks visible. Bytes are shown by their
// number only, so this does not tell two binaries of one length apart.
std::string Show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kInteger:
      return "I" + std::to_string(v.AsInteger());
    case Value::Kind::kReal:
      return "R" + std::to_string(v.AsReal());
    case Value::Kind::kText:
      return "T'" + v.AsText() + "'";
    case Value::Kind::kBinary:
      return "B" + std::to_string(v.AsBinary().size());
  }
  // Reached only by a kind outside those listed; it gives each path a return value.
  return "";
}

// The cases sit on the edges of the rule. A 64-bit integer runs from -2^63 to 2^63 - 1, so the
// real -2^63 becomes an integer while 2^63 stays real. For a number column, " 7.0 " loses its
// blanks and becomes I7, and "-1.5e1" becomes I-15; text that is not a finite decimal number is
// returned unchanged, blanks included. The same "42" is a number for an INT column and text for a
// text column.
TEST(ComparableValue, NumbersByValueNumericTextOnlyForANumberColumn) {
  const struct {
    const char* name;
    Value in;
    int column_type;
    std::string out;
  } cases[] = {
      {"an integer", Value::Integer(5), db::adDouble, "I5"},
      {"a whole double is its integer", Value::Real(5.0), db::adDouble, "I5"},
      {"negative zero", Value::Real(-0.0), db::adDouble, "I0"},
      {"a fraction stays", Value::Real(5.5), db::adDouble, "R5.500000"},
      {"2^63 is beyond an integer", Value::Real(9223372036854775808.0), db::adDouble,
       "R9223372036854775808.000000"},
      {"-2^63 is an integer", Value::Real(-9223372036854775808.0), db::adDouble,
       "I-9223372036854775808"},
      {"2^53 is an integer", Value::Real(9007199254740992.0), db::adDouble, "I9007199254740992"},
      {"decimal text for a FLOAT column", Value::Text(" 7.0 "), db::adDouble, "I7"},
      {"decimal text with an exponent", Value::Text("-1.5e1"), db::adDouble, "I-15"},
      {"decimal text for an INT column", Value::Text("42"), db::adInteger, "I42"},
      {"a fraction as text", Value::Text(".25"), db::adDouble, "R0.250000"},
      {"text for a text column stays text", Value::Text("42"), db::adLongVarWChar, "T'42'"},
      {"a date stays text", Value::Text("2020-01-01"), db::adDouble, "T'2020-01-01'"},
      {"hexadecimal stays text", Value::Text("0x10"), db::adDouble, "T'0x10'"},
      {"infinity stays text", Value::Text("inf"), db::adDouble, "T'inf'"},
      {"a lone sign stays text", Value::Text("-"), db::adDouble, "T'-'"},
      {"a lone point stays text", Value::Text("."), db::adDouble, "T'.'"},
      {"an exponent without digits stays text", Value::Text("1e"), db::adDouble, "T'1e'"},
      {"blanks only stay text", Value::Text("  "), db::adDouble, "T'  '"},
      {"too large for a double stays text", Value::Text("1e999"), db::adDouble, "T'1e999'"},
      {"NULL", Value(), db::adDouble, "NULL"},
      {"bytes", Value::Binary({1, 2}), db::adDouble, "B2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing through Show checks kind and value at once and prints a readable difference. Reals
    // are written with six decimals, so a smaller difference would not be seen here. The check
    // after the loop compares the values themselves: the double literal rounds to
    // 9007199254740992, one less than the integer beside it.
    EXPECT_EQ(Show(ComparableValue(c.in, c.column_type)), c.out);
  }
  // An integer beyond a double's precision is not made equal to its rounding.
  EXPECT_NE(ComparableValue(Value::Integer(9007199254740993), db::adDouble),
            ComparableValue(Value::Real(9007199254740993.0), db::adDouble));
}

}  // namespace
}  // namespace qel::engine
