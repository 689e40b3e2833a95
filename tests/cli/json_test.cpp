// The JSON of --json: strings escaped, bytes that are not UTF-8 replaced,
// commas placed.
#include "cli/json.h"

#include <gtest/gtest.h>

namespace qel::cli {
namespace {

TEST(JsonString, EscapesAndReplaces) {
  // U+FFFD in UTF-8.
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, out;
  };
  // Malformed input yields one replacement per byte, not per sequence: the cut E4 BC gives two, F4
  // 90 80 80 gives four. The NUL case passes its length 3 because a string built from the bare
  // literal would end after the a. The stray byte's literal is split because b is a hex digit and
  // would join the \xff escape.
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control characters", std::string("\n\r\t\b\f\x01\x1f\x7f", 8),
       "\"\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f\""},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"UTF-8 kept", "caf\xc3\xa9 \xe4\xbc\x9a \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xbc\x9a \xf0\x9f\x98\x80\""},
      {"stray byte",
       "a\xff"
       "b",
       "\"a" + kReplacement + "b\""},
      {"cut sequence", "\xe4\xbc", "\"" + kReplacement + kReplacement + "\""},
      {"overlong", "\xc0\xaf", "\"" + kReplacement + kReplacement + "\""},
      {"encoded surrogate", "\xed\xa0\x80",
       "\"" + kReplacement + kReplacement + kReplacement + "\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80",
       "\"" + kReplacement + kReplacement + kReplacement + kReplacement + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonString(c.in), c.out);
  }
}

TEST(JsonWriter, PlacesCommasInNestedObjectsAndArrays) {
  JsonWriter j;
  j.BeginObject().Key("a").Int(-1).Key("b").BeginArray().Int(1).Null().Bool(true);
  // The empty object follows true and so takes a comma; c takes one at the outer level after both
  // closings, while d, first in its object, takes none.
  j.BeginObject().EndObject().EndArray().Key("c").BeginObject().Key("d").String("e");
  j.EndObject().Key("f").BeginArray().EndArray().EndObject();
  EXPECT_EQ(j.text(), R"({"a":-1,"b":[1,null,true,{}],"c":{"d":"e"},"f":[]})");
}

}  // namespace
}  // namespace qel::cli
