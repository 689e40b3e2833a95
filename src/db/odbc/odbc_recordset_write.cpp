/*
 * Stores new rows in a table through a prepared INSERT, one row at a time. AddNew opens a row,
 * SetValue and AppendChunk fill one slot per column, and Update sends it. AppendChunk may start
 * the sending early, so that long values pass to the driver in pieces instead of piling up in
 * memory. While sending_ is set, the statement waits for data and asked_ is the column the driver
 * wants, so the driver and not the caller decides the order of the long values. A failure while a
 * row is being sent gives up the whole row.
 */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <string>

#include "db/odbc/odbc_recordset.h"
#include "db/odbc/odbc_session.h"
#include "db/utf16.h"

namespace qel::db::odbc {

namespace {

// Gives the shortest digits that read back as the same double: 0.1 becomes 0.1, where
// std::to_string would write 0.100000.
std::string RealText(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

}  // namespace

void OdbcRecordset::AddNew() {
  if (!writable_) {
    throw Error(errc::kNotSupported,
                "Current Recordset does not support updating. This may be a limitation of the "
                "provider, or of the selected locktype.");
  }
  // If the earlier row cannot be stored, Update throws and the new row is not begun.
  if (adding_) Update();  // a row begun before is stored first
  ResetRow();
  adding_ = true;
}

// A plain value cannot join a row whose sending has begun. Rather than store
// the row without it, the row is given up.
void OdbcRecordset::TooLate(const Column& col) {
  AbandonRow();
  throw Error(errc::kNotSupported,
              "The value of \"" + col.name +
                  "\" came after the row had begun to be sent with its long value, so the row "
                  "was given up. Set the other values of a row before appending its long "
                  "values.");
}

void OdbcRecordset::SetValue(int index, const Value& value) {
  if (!adding_) {
    throw Error(errc::kNotSupported,
                "The row must be begun with AddNew before its values are set.");
  }
  const Column& col = columns_.at(index);
  Slot& slot = slots_[index];
  // While the row is being sent, only a long column that has given the driver nothing and is not
  // being asked for can still change, because its value waits in memory until Finish reaches it.
  // Plain values were bound when the INSERT was executed.
  if (sending_ && (!col.is_long || slot.live || asked_ == static_cast<std::size_t>(index))) {
    TooLate(col);
  }
  ClearSlot(slot);
  slot.state = Slot::State::kValue;
  if (!col.is_long) {
    slot.value = value;
    return;
  }
  switch (value.kind()) {
    case Value::Kind::kNull:
      slot.is_null = true;
      break;
    case Value::Kind::kInteger:
      // Numbers go into a long column as text. For 12 in a byte column, Hold adds the UTF-16LE
      // bytes of that text, 31 00 32 00.
      Hold(slot, col, Value::Text(std::to_string(value.AsInteger())), slot.units, slot.bytes);
      break;
    case Value::Kind::kReal:
      Hold(slot, col, Value::Text(RealText(value.AsReal())), slot.units, slot.bytes);
      break;
    default:
      Hold(slot, col, value, slot.units, slot.bytes);
  }
  // The value is complete, so a last odd byte of Binary data must not wait for a following piece
  // as it does after AppendChunk.
  slot.odd.Finish(slot.units);
  slot.odd_byte = false;
}

// Converts `piece` for the column: character data as UTF-16 units (a Binary
// piece read as UTF-16LE), byte data as bytes (a Text piece as its UTF-16LE
// bytes).
void OdbcRecordset::Hold(Slot& slot, const Column& col, const Value& piece, std::u16string& units,
                         Bytes& bytes) {
  if (piece.kind() == Value::Kind::kBinary) {
    const Bytes& b = piece.AsBinary();
    if (col.form == Form::kBytes) {
      bytes.insert(bytes.end(), b.begin(), b.end());
    } else {
      // slot.odd carries half a code unit from one piece to the next, and odd_byte tells whether
      // one is pending: pieces of 3 and then 5 bytes switch it on and off again.
      slot.odd.Append(b.data(), b.size(), units);
      if (b.size() % 2 == 1) slot.odd_byte = !slot.odd_byte;
    }
  } else if (piece.kind() == Value::Kind::kText) {
    if (col.form == Form::kBytes) {
      const std::string le = Utf8ToUtf16Le(piece.AsText());
      bytes.insert(bytes.end(), le.begin(), le.end());
    } else {
      units += Wide(piece.AsText());
    }
  } else {
    throw Error(3001, "AppendChunk takes a piece of text or bytes.");
  }
}

// Adds a piece to the column's value: straight to the driver when it is asking for this column,
// otherwise into the slot. A null piece changes nothing, not even a value set before. Rows of a
// batch, and rows of a session that needs lengths first, are held in memory until Update.
void OdbcRecordset::AppendChunk(int index, const Value& piece) {
  if (!adding_) {
    throw Error(errc::kNotSupported,
                "The row must be begun with AddNew before pieces are appended.");
  }
  if (piece.IsNull()) return;
  const Column& col = columns_.at(index);
  Slot& slot = slots_[index];
  if (!col.is_long && sending_) TooLate(col);
  if (slot.state != Slot::State::kPieces) {  // the first piece replaces what was set
    ClearSlot(slot);
    slot.state = Slot::State::kPieces;
  }
  try {
    // With every other value set, the row is sent before its first piece is
    // held, and the piece goes to the driver at once.
    if (col.is_long && !batch_ && !sending_ && !session_->length_first() && HeldBytes(slot) == 0 &&
        PlainValuesSet()) {
      Send(/*streaming=*/true);
    }
    if (col.is_long && sending_ && asked_ == static_cast<std::size_t>(index)) {
      PutPiece(slot, col, piece);
      return;
    }
    // held_ counts the converted bytes of all long columns of the row, so only the growth of this
    // slot is added.
    const std::size_t before = HeldBytes(slot);
    Hold(slot, col, piece, slot.units, slot.bytes);
    if (!col.is_long) return;
    held_ += HeldBytes(slot) - before;
    // Past kMaxHeldBeforeSend the row goes out even though plain values are missing. Send then
    // leaves those to the server or gives them NULL, and a later SetValue on one of them gives up
    // the row. With the plain values set, this is reached when the column already held pieces from
    // before the last of them was set.
    if (!batch_ && !sending_ && !session_->length_first() &&
        (PlainValuesSet() || held_ > kMaxHeldBeforeSend)) {
      Send(/*streaming=*/true);
      // The driver may ask for another long column first. The pieces of this one then stay in the
      // slot until Finish gets to it.
      if (sending_ && asked_ == static_cast<std::size_t>(index)) PutHeld(slot, col);
    }
  } catch (...) {
    AbandonRow();
    throw;
  }
}

// True when sending now would fix no plain column at NULL merely because it has not been set yet.
// Columns that the server fills do not hold the row back.
bool OdbcRecordset::PlainValuesSet() const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    if (!c.is_long && !FilledByServer(c) && slots_[i].state == Slot::State::kUnset) {
      return false;
    }
  }
  return true;
}

void OdbcRecordset::Update() {
  if (!adding_) return;
  try {
    if (batch_) {
      KeepRow();
    } else if (!sending_) {
      Send(/*streaming=*/false);
    }
    // A row that began to go out from AppendChunk skips Send and needs only its remaining long
    // values.
    if (sending_) Finish();
  } catch (...) {
    AbandonRow();
    throw;
  }
  ResetRow();
  adding_ = false;
}

// Prepares an INSERT naming just the included columns, such as INSERT INTO t ([a], [b]) VALUES (?,
// ?). The statement handle is kept, and Send calls this again only when the set of columns differs
// from the last row's.
void OdbcRecordset::Prepare(const std::vector<bool>& included) {
  if (!insert_) {
    insert_ = std::make_unique<Statement>(session_);
  } else {
    SQLFreeStmt(insert_->get(), SQL_RESET_PARAMS);
  }
  std::string names, marks;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (!included[i]) continue;
    if (!names.empty()) names += ", ", marks += ", ";
    names += session_->QuoteName(columns_[i].name);
    marks += "?";
  }
  std::u16string sql =
      Wide(names.empty() ? "INSERT INTO " + source_ + " DEFAULT VALUES"
                         : "INSERT INTO " + source_ + " (" + names + ") VALUES (" + marks + ")");
  // Cleared before the call and set after it, so that a failed SQLPrepare leaves no column set
  // that a later row could take for prepared. The bindings of the old text are gone, so each
  // column must be bound anew.
  prepared_.clear();
  for (Param& p : params_) p.bound = false;
  insert_->Check(SQLPrepareW(insert_->get(), Sql(sql), static_cast<SQLINTEGER>(sql.size())),
                 "SQLPrepare");
  prepared_ = included;
}

// Binds the row and executes the INSERT. Streaming, every long column is
// data-at-execution and the driver then asks for them one by one; otherwise
// every value is bound whole.
void OdbcRecordset::Send(bool streaming) {
  std::vector<bool> included(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // An unset column that the server fills is left out of the INSERT; any other unset column is
    // named and bound as NULL.
    included[i] = slots_[i].state != Slot::State::kUnset || !FilledByServer(columns_[i]);
  }
  if (!insert_ || included != prepared_) Prepare(included);
  // Parameter numbers count included columns only, while tokens count all columns. With column 0
  // left out, column 2 is parameter 2 but has token 3.
  SQLUSMALLINT param = 1;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (included[i]) Bind(i, param++, streaming);
  }
  SQLRETURN rc = SQLExecute(insert_->get());
  if (rc == SQL_NEED_DATA) {
    SQLPOINTER token = nullptr;
    rc = SQLParamData(insert_->get(), &token);
    if (rc == SQL_NEED_DATA) {
      sending_ = true;
      asked_ = SlotFor(token);
      return;
    }
  }
  if (rc != SQL_NO_DATA) insert_->Check(rc, "SQLExecute");
}

// Turns a token from SQLParamData back into a column index: 3 gives 2. Bind hands out index + 1,
// so a null token is never a valid one.
std::size_t OdbcRecordset::SlotFor(SQLPOINTER token) const {
  const std::uintptr_t n = reinterpret_cast<std::uintptr_t>(token);
  if (n == 0 || n > columns_.size()) {
    throw Error(errc::kInternal, "The driver " + session_->driver() +
                                     " asked for data of a parameter it was not given.");
  }
  return static_cast<std::size_t>(n - 1);
}

// Puts the slot's value where the driver will read it and binds the parameter if needed. The
// driver reads the data and the indicator at SQLExecute, not here, so both live in params_, which
// outlasts this call.
void OdbcRecordset::Bind(std::size_t index, SQLUSMALLINT param, bool streaming) {
  const Column& col = columns_[index];
  Slot& s = slots_[index];
  Param& p = params_[index];
  const bool character = col.form != Form::kBytes;
  SQLSMALLINT ctype = SQL_C_WCHAR;
  SQLPOINTER data = &p.i64;

  if (col.is_long && streaming) {
    p.ind = SQL_DATA_AT_EXEC;
    ctype = character ? SQL_C_WCHAR : SQL_C_BINARY;
    data = AsPointer(index + 1);  // the token SQLParamData returns for it
  } else if (s.state == Slot::State::kUnset || s.is_null ||
             (s.state == Slot::State::kValue && !col.is_long && s.value.IsNull())) {
    p.ind = SQL_NULL_DATA;
    if (p.bound) return;  // NULL goes through the indicator, whatever the binding
    ctype = col.form == Form::kInteger ? SQL_C_SBIGINT
            : col.form == Form::kReal  ? SQL_C_DOUBLE
            : character                ? SQL_C_WCHAR
                                       : SQL_C_BINARY;
  } else if (s.state == Slot::State::kPieces || col.is_long) {
    if (character) {
      s.odd.Finish(s.units);
      s.odd_byte = false;
      // The text is moved, not copied, so the buffer's address can differ from the last row's; the
      // comparison before SQLBindParameter notices that and binds again.
      p.wbuf = std::move(s.units);
      data = p.wbuf.data();
      p.ind = static_cast<SQLLEN>(p.wbuf.size() * sizeof(char16_t));
    } else {
      ctype = SQL_C_BINARY;
      p.bbuf = std::move(s.bytes);
      data = p.bbuf.data();
      p.ind = static_cast<SQLLEN>(p.bbuf.size());
    }
    s.units.clear();
    s.bytes.clear();
  } else {
    const Value& v = s.value;
    switch (v.kind()) {
      case Value::Kind::kInteger:
        ctype = SQL_C_SBIGINT;
        p.i64 = v.AsInteger();
        p.ind = 0;
        break;
      case Value::Kind::kReal:
        ctype = SQL_C_DOUBLE;
        p.f64 = v.AsReal();
        data = &p.f64;
        p.ind = 0;
        break;
      case Value::Kind::kText:
      case Value::Kind::kBinary:
        // Into the buffers kept from row to row, so that their address stays.
        if (character) {
          p.wbuf.clear();
          if (v.kind() == Value::Kind::kText) {
            p.wbuf += Wide(v.AsText());
          } else {
            Utf16LeUnits units;
            units.Append(v.AsBinary().data(), v.AsBinary().size(), p.wbuf);
            units.Finish(p.wbuf);
          }
          data = p.wbuf.data();
          p.ind = static_cast<SQLLEN>(p.wbuf.size() * sizeof(char16_t));
        } else {
          ctype = SQL_C_BINARY;
          if (v.kind() == Value::Kind::kText) {
            const std::string le = Utf8ToUtf16Le(v.AsText());
            p.bbuf.assign(le.begin(), le.end());
          } else {
            p.bbuf.assign(v.AsBinary().begin(), v.AsBinary().end());
          }
          data = p.bbuf.data();
          p.ind = static_cast<SQLLEN>(p.bbuf.size());
        }
        break;
      default:
        p.ind = SQL_NULL_DATA;
        break;
    }
  }
  // A value longer than the column goes as it is, for the server to refuse
  // rather than for the driver to cut short.
  SQLULEN size = col.type.column_size;
  // The indicator counts bytes but the size of character data counts units: 12 units in a column
  // of 10 give an indicator of 24 and a size of 12. The markers for NULL and for data at execution
  // are negative, so they leave the column's size alone.
  if (ctype == SQL_C_WCHAR && p.ind > 0) {
    size = std::max<SQLULEN>(size, static_cast<SQLULEN>(p.ind) / sizeof(char16_t));
  } else if (ctype == SQL_C_BINARY && p.ind > 0) {
    size = std::max<SQLULEN>(size, static_cast<SQLULEN>(p.ind));
  }
  // A changed length alone needs no new binding, since the driver reads it through &p.ind. The
  // parameter number need not be compared either: it changes only with Prepare, which clears
  // bound.
  if (p.bound && p.ctype == ctype && p.data == data && p.size >= size) return;
  insert_->Check(
      SQLBindParameter(insert_->get(), param, SQL_PARAM_INPUT, ctype,
                       static_cast<SQLSMALLINT>(col.type.sql_type), size,
                       static_cast<SQLSMALLINT>(col.type.decimal_digits), data, 0, &p.ind),
      "SQLBindParameter");
  p.bound = true;
  p.ctype = ctype;
  p.size = size;
  p.data = data;
}

void OdbcRecordset::PutData(const void* data, std::size_t bytes) {
  insert_->Check(SQLPutData(insert_->get(), const_cast<void*>(data), static_cast<SQLLEN>(bytes)),
                 "SQLPutData");
}

void OdbcRecordset::PutPiece(Slot& slot, const Column& col, const Value& piece) {
  if constexpr (std::endian::native == std::endian::little) {
    // Bytes of whole UTF-16LE code units are the wide characters themselves.
    if (col.form != Form::kBytes && piece.kind() == Value::Kind::kBinary && !slot.odd_byte &&
        piece.AsBinary().size() % 2 == 0) {
      // Set even for an empty piece, so that Finish ends the value as an empty one and not as
      // NULL.
      slot.live = true;
      if (!piece.AsBinary().empty()) {
        PutData(piece.AsBinary().data(), piece.AsBinary().size());
        slot.put_any = true;
      }
      return;
    }
  }
  std::u16string units;
  Bytes bytes;
  // The piece is converted into local buffers, so held_ does not change; only a pending odd byte
  // stays in the slot.
  Hold(slot, col, piece, units, bytes);
  slot.live = true;
  if (!units.empty()) {
    PutData(units.data(), units.size() * sizeof(char16_t));
    slot.put_any = true;
  } else if (!bytes.empty()) {
    PutData(bytes.data(), bytes.size());
    slot.put_any = true;
  }
}

// Sends what the slot gathered before the driver asked for it, in parts of at most kPutPart bytes,
// then frees the memory. PutPiece can go on with the same value afterwards.
void OdbcRecordset::PutHeld(Slot& slot, const Column& col) {
  slot.live = true;
  if (col.form == Form::kBytes) {
    for (std::size_t at = 0; at < slot.bytes.size(); at += kPutPart) {
      PutData(slot.bytes.data() + at, std::min(kPutPart, slot.bytes.size() - at));
      slot.put_any = true;
    }
  } else {
    const std::size_t part = kPutPart / sizeof(char16_t);
    for (std::size_t at = 0; at < slot.units.size(); at += part) {
      PutData(slot.units.data() + at, std::min(part, slot.units.size() - at) * sizeof(char16_t));
      slot.put_any = true;
    }
  }
  // Done while the buffers still have their sizes. A value from SetValue was not added to held_,
  // so without the minimum the unsigned subtraction could wrap. The swaps release the memory,
  // which clear() need not do.
  held_ -= std::min(held_, HeldBytes(slot));
  std::u16string().swap(slot.units);
  Bytes().swap(slot.bytes);
}

// The last of a value the driver asked for: an odd byte still held, or an
// empty value when no piece had any data.
void OdbcRecordset::PutEnd(Slot& slot, const Column& col) {
  if (col.form != Form::kBytes) {
    std::u16string last;
    slot.odd.Finish(last);
    slot.odd_byte = false;
    if (!last.empty()) {
      PutData(last.data(), last.size() * sizeof(char16_t));
      slot.put_any = true;
    }
  }
  if (!slot.put_any) {
    static const char16_t kNothing[1] = {};
    PutData(kNothing, 0);
  }
}

// Gives the driver every value it still asks for, until the row is stored.
void OdbcRecordset::Finish() {
  // Each SQLParamData call ends the value just sent and names the next column wanted, or completes
  // the INSERT. Long columns never set are answered with NULL here.
  while (sending_) {
    Slot& slot = slots_[asked_];
    const Column& col = columns_[asked_];
    if (!slot.live && (slot.state == Slot::State::kUnset || slot.is_null)) {
      insert_->Check(SQLPutData(insert_->get(), nullptr, SQL_NULL_DATA), "SQLPutData");
    } else {
      if (!slot.live) PutHeld(slot, col);
      PutEnd(slot, col);
    }
    SQLPOINTER token = nullptr;
    const SQLRETURN rc = SQLParamData(insert_->get(), &token);
    if (rc == SQL_NEED_DATA) {
      asked_ = SlotFor(token);
      continue;
    }
    // Cleared before the check, so that if the INSERT failed, AbandonRow does not cancel a
    // statement that no longer waits for data.
    sending_ = false;
    if (rc != SQL_NO_DATA) insert_->Check(rc, "SQLParamData");
  }
}

// Leaves adding_ to the callers. asked_ may keep an old index, which does no harm because it is
// read only while sending_ is set.
void OdbcRecordset::ResetRow() {
  for (Slot& s : slots_) s = Slot();
  held_ = 0;
  sending_ = false;
}

// A row begun and not stored is given up; one half sent is cancelled, so that
// no part of it is stored.
void OdbcRecordset::AbandonRow() noexcept {
  // Must come before ResetRow, which clears the sending_ flag tested here.
  if (sending_ && insert_) SQLCancel(insert_->get());
  ResetRow();
  adding_ = false;
}

}  // namespace qel::db::odbc
