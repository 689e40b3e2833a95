#include "notes_bench_cases.h"

#include <string>

#include "db/utf16.h"
#include "db/value.h"

namespace notes_bench {

namespace {

// Note bodies cycle through this text, each row starting at another place:
// mostly ASCII, with accented Latin, Japanese and a character outside the
// basic plane (a surrogate pair in UTF-16).
constexpr char kSampleText[] =
    "Called the customer about the delivery date; they agreed to Thursday. "
    "Caf\xc3\xa9 cr\xc3\xa8me \xc3\xa0 la fa\xc3\xa7"
    "ade, Stra\xc3\x9f"
    "e, \xc3\x85ngstr\xc3\xb6m. "
    "\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81\xae\xe3\x83\xa1\xe3\x83\xa2\xef\xbc\x9a"
    "\xe6\x9d\xa5\xe9\x80\xb1\xe3\x81\xae\xe4\xba\x88\xe5\xae\x9a\xe3\x80\x82 "
    "Party planning \xf0\x9f\x8e\x89 went well, cake ordered for Friday. ";

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

const std::u16string& SampleUnits() {
  static const std::u16string units = [] {
    const std::string wide = qel::db::Utf8ToUtf16Le(kSampleText);
    std::u16string u;
    for (std::size_t i = 0; i + 1 < wide.size(); i += 2) {
      u.push_back(static_cast<char16_t>(static_cast<unsigned char>(wide[i]) |
                                        (static_cast<unsigned char>(wide[i + 1]) << 8)));
    }
    return u;
  }();
  return units;
}

// `bytes` bytes of UTF-16LE text for row `row`, never cutting a surrogate pair.
qel::db::Bytes MakeBody(std::int64_t row, std::size_t bytes) {
  const std::u16string& s = SampleUnits();
  qel::db::Bytes out(bytes);
  std::size_t k = static_cast<std::size_t>(row * 7919) % s.size();
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    char16_t u = s[k];
    k = k + 1 == s.size() ? 0 : k + 1;
    if ((i == 0 && IsLowSurrogate(u)) || (i + 2 == bytes && IsHighSurrogate(u))) u = u' ';
    out[i] = static_cast<unsigned char>(u & 0xFF);
    out[i + 1] = static_cast<unsigned char>(u >> 8);
  }
  return out;
}

}  // namespace

qel::demo::Note MakeNote(std::int64_t i, std::size_t bytes) {
  return {i + 1, i % 7 + 1, 45000.0 + 0.25 * static_cast<double>(i), MakeBody(i, bytes)};
}

}  // namespace notes_bench
