/*
 * Turns values read from a recordset into forms that can be compared, ordered and printed. KeyOf
 * builds its key from ValueText when a value is neither NULL nor an integer, and ComparableValue
 * sends numeric text through DecimalNumber, so that text, floating-point and integer forms of one
 * number meet. ReadBody stands apart: it streams a long field to a callback.
 */
#include "engine/note_rows.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace qel::engine {

std::string NoteKey::ToString() const {
  switch (kind) {
    case Kind::kNull:
      return "NULL";
    case Kind::kInteger:
      return std::to_string(id);
    default:
      return text;
  }
}

std::string ValueText(const db::Value& v) {
  switch (v.kind()) {
    case db::Value::Kind::kNull:
      return "NULL";
    case db::Value::Kind::kInteger:
      return std::to_string(v.AsInteger());
    case db::Value::Kind::kReal: {
      char buf[40];
      // 17 significant digits tell different doubles apart: 0.1 gives 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", v.AsReal());
      return buf;
    }
    case db::Value::Kind::kText:
      return "'" + v.AsText() + "'";
    case db::Value::Kind::kBinary:
      return "(" + std::to_string(v.AsBinary().size()) + " bytes)";
  }
  return "";
}

NoteKey KeyOf(const db::Value& v) {
  NoteKey k;
  if (v.IsNull()) return k;
  if (v.kind() == db::Value::Kind::kInteger) {
    k.kind = NoteKey::Kind::kInteger;
    k.id = v.AsInteger();
    return k;
  }
  k.kind = NoteKey::Kind::kOther;
  k.text = ValueText(v);
  // The key's operators look at kind and id only, so the text is folded into id; kOther keys sort
  // by hash, not by text.
  k.id = static_cast<std::int64_t>(std::hash<std::string>{}(k.text));
  return k;
}

namespace {

bool IsNumberType(int type) {
  switch (type) {
    case db::adSmallInt:
    case db::adInteger:
    case db::adSingle:
    case db::adDouble:
    case db::adBoolean:
    case db::adTinyInt:
    case db::adUnsignedTinyInt:
    case db::adBigInt:
    case db::adNumeric:
      return true;
    default:
      return false;
  }
}

// The number that `text` spells in decimal (blanks around it allowed; no
// hexadecimal, no infinity, no NaN), or Null.
db::Value DecimalNumber(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  // For blank text npos + 1 wraps to 0; the next line returns before `end` is used.
  const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
  if (i == std::string::npos) return {};
  const std::string s = text.substr(i, end - i);
  const auto digits = [&](std::size_t& k) {
    const std::size_t from = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k - from;
  };
  std::size_t k = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  std::size_t n = digits(k);
  bool whole = true;
  if (k < s.size() && s[k] == '.') {
    ++k;
    n += digits(k);
    whole = false;
  }
  // n counts the digits on both sides of the point, so "5." and ".5" pass while "." and "+" do
  // not.
  if (n == 0) return {};
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (digits(k) == 0) return {};
    whole = false;
  }
  if (k != s.size()) return {};
  errno = 0;
  if (whole) {
    // A whole number beyond int64, such as 9223372036854775808, sets errno and is read as a double
    // below.
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == 0) return db::Value::Integer(v);
    errno = 0;
  }
  const double d = std::strtod(s.c_str(), nullptr);
  if (errno != 0 || !std::isfinite(d)) return {};
  return db::Value::Real(d);
}

}  // namespace

db::Value ComparableValue(const db::Value& v, int column_type) {
  if (v.kind() == db::Value::Kind::kText && IsNumberType(column_type)) {
    const db::Value n = DecimalNumber(v.AsText());
    // DecimalNumber never returns text, so this recurses once: " 5.0 " becomes Real 5.0, then
    // Integer 5.
    if (!n.IsNull()) return ComparableValue(n, column_type);
  }
  if (v.kind() == db::Value::Kind::kReal) {
    const double d = v.AsReal();
    // [-2^63, 2^63): the doubles that are whole numbers an int64 holds.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return db::Value::Integer(static_cast<std::int64_t>(d));
    }
  }
  return v;
}

bool ReadBody(db::Field field, const std::function<void(const db::Value&)>& piece) {
  // Only a Null on this first request means a NULL body; a later one marks the end.
  db::Value v = field.GetChunk(kPieceSize);
  if (v.IsNull()) return false;
  while (!v.IsNull()) {
    piece(v);
    v = field.GetChunk(kPieceSize);
  }
  return true;
}

}  // namespace qel::engine
