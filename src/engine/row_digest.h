// A 128-bit digest of one row of notes as verify compares it: NoteID,
// ClassID, Time_stamp and the body as UTF-8 text, each with its kind, so
// that NULL, an empty text and a number never digest alike. Not a
// cryptographic hash: it guards against accidents, not against an adversary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/value.h"

namespace qel::engine {

struct Digest {
  std::uint64_t a = 0, b = 0;
  bool operator==(const Digest&) const = default;
  auto operator<=>(const Digest&) const = default;
};

class RowDigest {
 public:
  // A plain value (NULL, number or text).
  void AddValue(const db::Value& v);
  // A body: BeginText, its UTF-8 bytes in any number of parts, EndText; or
  // AddNull for a NULL body.
  void BeginText();
  void AddText(std::string_view utf8);
  void EndText();
  void AddNull();
  Digest Finish() const;

 private:
  void Byte(unsigned char c);
  void Bytes(const void* data, std::size_t n);
  void Word(std::uint64_t w);
  std::uint64_t a_ = 0xcbf29ce484222325ULL;  // FNV-1a offset basis
  std::uint64_t b_ = 0x84222325cbf29ce4ULL;
  std::uint64_t text_size_ = 0;
};

// A 64-bit mix of `x` (the finaliser of splitmix64).
std::uint64_t Mix64(std::uint64_t x);

}  // namespace qel::engine
