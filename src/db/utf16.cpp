#include "db/utf16.h"

namespace qel::db {

void Utf16LeUnits::Append(const unsigned char* data, std::size_t size, std::u16string& out) {
  std::size_t i = 0;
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

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void Utf16LeToUtf8::PutUnit(char16_t unit, std::string& out) {
  const bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_ != 0) {
    if (is_low) {
      AppendUtf8(0x10000 + ((char32_t(high_) - 0xD800) << 10) + (char32_t(unit) - 0xDC00), out);
      high_ = 0;
      return;
    }
    AppendUtf8(high_, out);  // lone high surrogate, kept as it is
    high_ = 0;
  }
  if (is_high) {
    high_ = unit;
  } else {
    AppendUtf8(unit, out);
  }
}

void Utf16LeToUtf8::Append(const unsigned char* data, std::size_t size, std::string& out) {
  scratch_.clear();
  units_.Append(data, size, scratch_);
  for (char16_t u : scratch_) PutUnit(u, out);
}

void Utf16LeToUtf8::Finish(std::string& out) {
  scratch_.clear();
  units_.Finish(scratch_);
  for (char16_t u : scratch_) PutUnit(u, out);
  if (high_ != 0) AppendUtf8(high_, out);
  high_ = 0;
}

std::string Utf8ToUtf16Le(std::string_view s) {
  std::string out;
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
    if (i + len > s.size()) {
      cp = 0xFFFD, len = s.size() - i;
    } else {
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

}  // namespace qel::db
