// Reading the rows of notes and old_notes for check and verify: NoteIDs as
// keys, values as text for messages, bodies in pieces of the conversion's
// size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/adodb.h"

namespace qel::engine {

// Pieces are asked for in the conversion's size.
inline constexpr long kPieceSize = 8192;

// A NoteID as read: an integer, or NULL (any other value is shown by its
// text and compared by it).
struct NoteKey {
  enum class Kind : std::uint8_t { kNull, kInteger, kOther };
  Kind kind = Kind::kNull;
  std::int64_t id = 0;  // the integer, or a hash of the other value's text
  std::string text;     // of a kOther value, for the report

  bool operator==(const NoteKey& o) const { return kind == o.kind && id == o.id; }
  bool operator<(const NoteKey& o) const { return kind != o.kind ? kind < o.kind : id < o.id; }
  std::string ToString() const;  // "17", "NULL"
};

NoteKey KeyOf(const db::Value& v);

// The text of a plain value for messages.
std::string ValueText(const db::Value& v);

// A value of NoteID, ClassID or Time_stamp as verify compares it, so that a
// value and its copy compare alike however the engine keeps each: a number
// by its value (an integral floating-point value as the whole number it is:
// 5 and 5.0 alike, as an integer stored in a FLOAT column comes back as a
// floating-point value), and, for a column of `column_type` that is a number
// in the converted table, a text that is wholly a decimal number as that
// number (what an engine stores when it is given such a text for a number).
db::Value ComparableValue(const db::Value& v, int column_type);

// Calls `piece` with each piece of the body in the current row (Binary for a
// byte column, Text for a character column); returns false for a NULL body.
bool ReadBody(db::Field field, const std::function<void(const db::Value&)>& piece);

}  // namespace qel::engine
