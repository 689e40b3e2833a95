// Reading of note bodies: bytes taken as UTF-16LE code units.
//
// A body arrives in pieces, and a piece boundary may fall inside a code unit
// (an odd piece length) or between the two halves of a surrogate pair. The
// reader carries both across pieces, so the result does not depend on where
// the boundaries fall. At the end an odd last byte becomes one code unit of
// that byte's value (it is kept, not dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::db {

// Assembles code units from bytes arriving in pieces.
class Utf16LeUnits {
 public:
  // Appends to `out` every code unit completed by `data`.
  void Append(const unsigned char* data, std::size_t size, std::u16string& out);
  // Appends the unit of an odd last byte, if one is pending, and resets.
  void Finish(std::u16string& out);

 private:
  unsigned char byte_ = 0;
  bool has_byte_ = false;
};

// Turns UTF-16LE bytes arriving in pieces into UTF-8. Surrogate pairs become
// one four-byte sequence, also when split by a boundary. A surrogate without
// its partner is kept as its own three-byte sequence (the generalised UTF-8
// form), so that no code unit is lost.
class Utf16LeToUtf8 {
 public:
  void Append(const unsigned char* data, std::size_t size, std::string& out);
  // Flushes what is pending (odd byte, lone high surrogate) and resets.
  void Finish(std::string& out);

 private:
  char* PutUnit(char16_t unit, char* p);
  void Flush(std::string& out);  // writes the units in scratch_ to `out`
  Utf16LeUnits units_;
  std::u16string scratch_;
  char16_t high_ = 0;  // pending high surrogate, 0 when none
};

// Appends `cp` (any value up to 0x10FFFF, surrogates included) as UTF-8.
void AppendUtf8(char32_t cp, std::string& out);

// UTF-8 (generalised: encoded surrogates allowed) to UTF-16LE bytes.
std::string Utf8ToUtf16Le(std::string_view utf8);

}  // namespace qel::db
