/*
 * Folds typed values byte by byte into two 64-bit states, which Finish mixes into a Digest without
 * changing them. A body fed as BeginText, AddText parts and EndText digests like the same text
 * passed to AddValue. Order counts: two rows are comparable only when their values are added in
 * the same sequence.
 */
#include "engine/row_digest.h"

#include <cstring>

namespace qel::engine {

std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Two lanes over the same bytes: FNV-1a, and a multiply-rotate hash with
// another multiplier; each is mixed once more at the end.
void RowDigest::Byte(unsigned char c) {
  a_ = (a_ ^ c) * 0x100000001b3ULL;
  // Without the + 1, a zero byte would leave a zero state at zero.
  b_ = ((b_ + c + 1) * 0x9e3779b97f4a7c15ULL);
  b_ = (b_ << 23) | (b_ >> 41);
}

void RowDigest::Bytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) Byte(p[i]);
}

void RowDigest::Word(std::uint64_t w) {
  for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned char>(w >> (8 * i)));
}

void RowDigest::AddValue(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kNull:
      Byte('N');
      break;
    case db::Value::Kind::kInteger:
      Byte('I');
      Word(static_cast<std::uint64_t>(v.AsInteger()));
      break;
    case db::Value::Kind::kReal: {
      Byte('R');
      std::uint64_t bits = 0;
      const double d = v.AsReal();
      // Takes the bit pattern, so 0.0 and -0.0 digest differently though they compare equal.
      std::memcpy(&bits, &d, sizeof bits);
      Word(bits);
      break;
    }
    case db::Value::Kind::kText:
      BeginText();
      AddText(v.AsText());
      EndText();
      break;
    case db::Value::Kind::kBinary:
      Byte('B');
      Bytes(v.AsBinary().data(), v.AsBinary().size());
      Word(v.AsBinary().size());
      break;
  }
}

void RowDigest::BeginText() {
  Byte('T');
  text_size_ = 0;
}

void RowDigest::AddText(std::string_view utf8) {
  Bytes(utf8.data(), utf8.size());
  text_size_ += utf8.size();
}

// The length follows the bytes since parts arrive before the total is known; it separates "ab",
// "c" from "a", "bc".
void RowDigest::EndText() { Word(text_size_); }

void RowDigest::AddNull() { Byte('N'); }

Digest RowDigest::Finish() const { return {Mix64(a_), Mix64(b_ ^ 0x5851f42d4c957f2dULL)}; }

}  // namespace qel::engine
