/*
 * Turns database values into comparable keys and message text, and streams large bodies to a
 * callback piece by piece, so that a whole body need not be held in memory here.
 */
#include "cli/note_rows.h"

#include <cstdio>
#include <functional>

namespace qel::cli {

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
      // Seventeen significant digits tell any two different doubles apart; 0.1 is shown as
      // 0.10000000000000001.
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
  // The key operators compare only kind and id, so the text has to be represented in id.
  k.id = static_cast<std::int64_t>(std::hash<std::string>{}(k.text));
  return k;
}

bool ReadBody(db::Field field, const std::function<void(const db::Value&)>& piece) {
  // A null first piece means a NULL body; a later one only marks the end of the data.
  db::Value v = field.GetChunk(kPieceSize);
  if (v.IsNull()) return false;
  while (!v.IsNull()) {
    piece(v);
    v = field.GetChunk(kPieceSize);
  }
  return true;
}

}  // namespace qel::cli
