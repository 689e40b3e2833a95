// The JSON of --json: strings escaped, bytes that are not UTF-8 replaced
// (one U+FFFD for each maximal invalid sequence), members in the order
// written.
#include "cli/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qel::cli {
namespace {

TEST(JsonString, EscapesAndReplaces) {
  // U+FFFD encoded in UTF-8.
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, out;
  };
  // How many replacements a case expects follows from where its bytes stop being a possible start
  // of a character. E4 BC could still become a three-byte character, so the pair gives one. C0
  // starts no valid sequence, ED cannot be followed by A0, nor F4 by 90, so there each byte gives
  // its own. Inputs holding a NUL need an explicit length, and a literal is split after a hex
  // escape where the next letter would be read as another hex digit.
  const Case cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      // DEL needs no escape in JSON and is written as it is.
      {"control characters", std::string("\n\r\t\b\f\x01\x1f\x7f", 8),
       "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"UTF-8 kept", "caf\xc3\xa9 \xe4\xbc\x9a \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe4\xbc\x9a \xf0\x9f\x98\x80\""},
      {"stray byte",
       "a\xff"
       "b",
       "\"a" + kReplacement + "b\""},
      {"cut sequence at the end", "\xe4\xbc", "\"" + kReplacement + "\""},
      {"cut sequence before ASCII",
       "\xe4\xbc"
       "a",
       "\"" + kReplacement + "a\""},
      {"cut sequence before a whole one", "\xe4\xe4\xbc\x9a",
       "\"" + kReplacement + "\xe4\xbc\x9a\""},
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

TEST(JsonWriter, KeepsTheOrderOfMembersInNestedObjectsAndArrays) {
  JsonWriter j;
  // The keys come as z, b, a, f, so a writer that sorted them would fail.
  j.BeginObject().Key("z").Int(-1).Key("b").BeginArray().Int(1).Null().Bool(true);
  j.BeginObject().EndObject().EndArray().Key("a").BeginObject().Key("d").String("e");
  // The smallest 64-bit integer has no positive counterpart, so printing it by negating first
  // would overflow.
  j.Key("c").Int(std::numeric_limits<std::int64_t>::min()).EndObject();
  j.Key("f").BeginArray().Bool(false).BeginArray().EndArray().EndArray().EndObject();
  EXPECT_EQ(j.text(), R"({"z":-1,"b":[1,null,true,{}],"a":{"d":"e","c":-9223372036854775808},)"
                      R"("f":[false,[]]})");
}

}  // namespace
}  // namespace qel::cli
