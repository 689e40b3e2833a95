#include "db/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::db {
namespace {

std::string Bytes(std::u16string_view units) {
  std::string b;
  for (char16_t u : units) {
    b.push_back(static_cast<char>(u & 0xFF));
    b.push_back(static_cast<char>(u >> 8));
  }
  return b;
}

// Decodes `bytes` cut at every possible pair of boundaries, which must not
// change the result.
void ExpectEverySplitGives(const std::string& bytes, const std::string& utf8) {
  for (std::size_t a = 0; a <= bytes.size(); ++a) {
    for (std::size_t b = a; b <= bytes.size(); ++b) {
      Utf16LeToUtf8 d;
      std::string out;
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
      d.Append(p, a, out);
      d.Append(p + a, b - a, out);
      d.Append(p + b, bytes.size() - b, out);
      d.Finish(out);
      ASSERT_EQ(out, utf8) << "split at " << a << " and " << b;
    }
  }
}

TEST(Utf16Le, DecodesWhateverThePieceBoundaries) {
  ExpectEverySplitGives(Bytes(u"Caf\u00e9 \u4f1a\u8b70"), "Caf\xc3\xa9 \xe4\xbc\x9a\xe8\xad\xb0");
  ExpectEverySplitGives(Bytes(u"a\U0001F600b"),
                        "a\xf0\x9f\x98\x80"
                        "b");  // surrogate pair
  ExpectEverySplitGives(Bytes(u""), "");
}

TEST(Utf16Le, KeepsAnOddLastByteAndLoneSurrogates) {
  ExpectEverySplitGives(Bytes(u"ab") + "A", "abA");        // odd byte 0x41 becomes U+0041
  ExpectEverySplitGives(std::string("\xe9"), "\xc3\xa9");  // 0xE9 becomes U+00E9
  // A high surrogate without its partner, then one at the very end.
  ExpectEverySplitGives(Bytes(std::u16string{0xD83D, u'x', 0xD83D}), "\xed\xa0\xbdx\xed\xa0\xbd");
  ExpectEverySplitGives(Bytes(std::u16string{0xDE00}), "\xed\xb8\x80");  // lone low
}

TEST(Utf16Le, Utf8RoundTripsThroughUtf16) {
  const std::string text = "x\xc3\xa9\xe4\xbc\x9a\xf0\x9f\x98\x80";
  EXPECT_EQ(Utf8ToUtf16Le(text), Bytes(u"x\u00e9\u4f1a\U0001F600"));
}

}  // namespace
}  // namespace qel::db
