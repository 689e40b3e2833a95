// The UTF-16LE reader on any bytes:
//  - read in pieces split anywhere (the input's last bytes choose the
//    splits), it gives what it gives for the whole body read at once, both
//    as code units and as UTF-8, also when the same reader is used again
//    after Finish;
//  - its UTF-8 is well formed, but for a surrogate without its partner, which
//    stands as its own three-byte sequence; a pair never does;
//  - no code unit is lost: the UTF-8 turned back into UTF-16LE gives the
//    bytes again, an odd last byte as the unit of that byte's value.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/utf16.h"
#include "fuzz_check.h"

namespace {

using qel::fuzz::Require;

// Checks `s` as UTF-8 in which lone surrogates may stand as three bytes.
bool WellFormed(const std::string& s) {
  bool after_high = false;  // the last sequence was a high surrogate
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1, cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[len] || cp > 0x10FFFF) return false;  // overlong or too large
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
    if (low && after_high) return false;  // a pair written as two sequences
    after_high = high;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::size_t> piece_sizes(provider.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (std::size_t& n : piece_sizes) n = provider.ConsumeIntegralInRange<std::size_t>(0, 9);
  const std::vector<unsigned char> body = provider.ConsumeRemainingBytes<unsigned char>();

  qel::db::Utf16LeToUtf8 reader;
  std::string whole;
  reader.Append(body.data(), body.size(), whole);
  reader.Finish(whole);
  qel::db::Utf16LeUnits unit_reader;
  std::u16string whole_units;
  unit_reader.Append(body.data(), body.size(), whole_units);
  unit_reader.Finish(whole_units);

  // The same readers again, the body in pieces; the last piece takes the rest.
  std::string pieces;
  std::u16string piece_units;
  std::size_t at = 0;
  for (std::size_t n : piece_sizes) {
    n = std::min(n, body.size() - at);
    reader.Append(body.data() + at, n, pieces);
    unit_reader.Append(body.data() + at, n, piece_units);
    at += n;
  }
  reader.Append(body.data() + at, body.size() - at, pieces);
  unit_reader.Append(body.data() + at, body.size() - at, piece_units);
  reader.Finish(pieces);
  unit_reader.Finish(piece_units);

  Require(pieces == whole, "UTF-8 read in pieces is the UTF-8 read at once");
  Require(piece_units == whole_units, "units read in pieces are the units read at once");
  Require(WellFormed(whole), "the UTF-8 is well formed but for lone surrogates");

  std::string bytes(body.begin(), body.end());
  if (bytes.size() % 2 != 0) bytes.push_back('\0');
  Require(qel::db::Utf8ToUtf16Le(whole) == bytes, "the UTF-8 turns back into the same bytes");
  return 0;
}
