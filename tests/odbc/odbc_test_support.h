// Helpers of the ODBC provider's tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "db/value.h"

namespace qel::test {

// Whether the driver manager has a driver of this name.
bool DriverRegistered(const std::string& name);

// A long value read with GetChunk until Null: the size of each piece (bytes,
// or UTF-16 units for text) and the pieces joined; Null when the first piece
// is Null.
struct Pieces {
  std::vector<std::size_t> sizes;
  db::Value whole;
};
Pieces ReadPieces(db::Recordset& rs, const std::string& column, long length);

// The error that Connection::Open gives for `connection_string`.
db::Error OpenError(const std::string& connection_string);

// UTF-16LE bytes read as text, the way the providers read them.
std::string DecodeUtf16Le(const db::Bytes& bytes);

// Number of UTF-16 units of UTF-8 text.
std::size_t Utf16Units(const std::string& utf8);

// `bytes` cut into pieces of `size` (the last one shorter), as Binary values.
std::vector<db::Value> Cut(const db::Bytes& bytes, std::size_t size);

// Bytes 3, 10, 17, ... of length `n`.
db::Bytes Pattern(std::size_t n);

// Rows of a table notes(NoteID, NoteText, ClassID, Time_stamp, Memo) whose body
// and memo lengths sit on and around the piece boundaries. Row i holds NoteID
// i+1, ClassID 10+i, Time_stamp i+0.5, a body of Pattern(body_size) bytes (NULL
// when there is no size) and the memo text.
struct LongValueRow {
  std::optional<std::size_t> body_size;
  std::vector<std::size_t> pieces;  // of the body, read 8192 at a time
  std::string memo;
  long memo_chunk;
  std::vector<std::size_t> memo_pieces;
};
const std::vector<LongValueRow>& LongValueRows();

// Reads "notes" filled with LongValueRows() the way the conversion does: the
// plain columns first, then the body and the memo in pieces.
void ExpectLongValuesInPieces(db::Connection& conn);

// Rows for a table t(NoteID, Body, Extra), Body a long text column: the pieces
// appended to Body, and the text stored (Null for NULL).
struct WideTextRow {
  std::vector<db::Value> pieces;
  db::Value stored;
};
const std::vector<WideTextRow>& WideTextRows();

// Adds WideTextRows() to t: NoteID = the row's index, the pieces, and
// Extra = 7, set before the pieces in even rows (a driver then takes each
// piece as it comes) and after them in odd rows (the pieces wait for it).
void AppendWideTextRows(db::Connection& conn);

}  // namespace qel::test
