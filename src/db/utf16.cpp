/*
 * Converts text between UTF-16LE bytes and UTF-8. On the way to UTF-8, each piece of bytes becomes
 * whole code units in scratch_, which Flush encodes through PutUnit; an odd byte and a high
 * surrogate wait in the objects for the next piece. Finish has to follow the last piece, or
 * whatever still waits never reaches the output. The opposite direction takes the whole string at
 * once and keeps no state.
 */
#include "db/utf16.h"

namespace qel::db {

void Utf16LeUnits::Append(const unsigned char* data, std::size_t size, std::u16string& out) {
  std::size_t i = 0;
  // An empty piece must leave the waiting byte alone, as there is no data[0] to pair it with.
  if (has_byte_ && size > 0) {
    out.push_back(static_cast<char16_t>(byte_ | (data[0] << 8)));
    has_byte_ = false;
    i = 1;
  }
  for (; i + 1 < size; i += 2) {
    out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  if (i < size) {
    byte_ = data[i];
    has_byte_ = true;
  }
}

void Utf16LeUnits::Finish(std::u16string& out) {
  if (has_byte_) out.push_back(static_cast<char16_t>(byte_));
  has_byte_ = false;
}

namespace {

// Writes one to four bytes at p and returns the position after them; the caller provides the room.
// Surrogate values take the three-byte branch like other values below 0x10000.
char* PutUtf8(char32_t cp, char* p) {
  if (cp < 0x80) {
    *p++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *p++ = static_cast<char>(0xC0 | (cp >> 6));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (cp >> 12));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (cp >> 18));
    *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return p;
}

}  // namespace

// Writes what `unit` completes. A unit writes at most three bytes of its own,
// plus three for a lone high surrogate pending before it.
char* Utf16LeToUtf8::PutUnit(char16_t unit, char* p) {
  const bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_ != 0) {
    if (is_low) {
      // For example, D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      p = PutUtf8(0x10000 + ((char32_t(high_) - 0xD800) << 10) + (char32_t(unit) - 0xDC00), p);
      high_ = 0;
      return p;
    }
    p = PutUtf8(high_, p);  // lone high surrogate, kept as it is
    high_ = 0;
  }
  if (is_high) {
    high_ = unit;
    return p;
  }
  return PutUtf8(unit, p);
}

void Utf16LeToUtf8::Flush(std::string& out) {
  const std::size_t start = out.size();
  // Makes room for the worst case, since PutUnit writes through a raw pointer; the last resize
  // cuts the string back to what was written.
  out.resize(start + scratch_.size() * 3 + 3);  // grows geometrically
  char* const begin = out.data() + start;
  char* p = begin;
  for (char16_t u : scratch_) p = PutUnit(u, p);
  out.resize(start + static_cast<std::size_t>(p - begin));
}

void Utf16LeToUtf8::Append(const unsigned char* data, std::size_t size, std::string& out) {
  scratch_.clear();
  units_.Append(data, size, scratch_);
  Flush(out);
}

void Utf16LeToUtf8::Finish(std::string& out) {
  scratch_.clear();
  // Comes before the check of high_: a unit made from an odd byte pushes a waiting high surrogate
  // out ahead of itself, which keeps the order.
  units_.Finish(scratch_);
  Flush(out);
  if (high_ != 0) {
    char buf[3];
    out.append(buf, PutUtf8(high_, buf));
  }
  high_ = 0;
}

void AppendUtf8(char32_t cp, std::string& out) {
  char buf[4];
  out.append(buf, PutUtf8(cp, buf));
}

std::string Utf8ToUtf16Le(std::string_view s) {
  std::string out;
  // Enough for any input, as no byte yields more than one code unit.
  out.reserve(s.size() * 2);
  auto put = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F, len = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F, len = 3;
    } else if ((c >> 3) == 0x1E) {
      cp = c & 0x07, len = 4;
    } else {
      cp = 0xFFFD, len = 1;  // stray byte
    }
    // A sequence cut off by the end of the string becomes a single U+FFFD, and the loop ends.
    if (i + len > s.size()) {
      cp = 0xFFFD, len = s.size() - i;
    } else {
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // 0x1F600 leaves 0xF600 here, which splits into D83D and DE00.
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

}  // namespace qel::db
