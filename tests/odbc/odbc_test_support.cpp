/*
 * Builds the sample rows and checks that the ODBC provider's tests share, so that one set of
 * expectations can serve more than one server. For reading, the caller fills a table from
 * LongValueRows, and ExpectLongValuesInPieces walks it with ReadPieces, comparing piece sizes and
 * joined values. For writing, AppendWideTextRows sends WideTextRows through AppendChunk, and the
 * caller compares what the server stored. The row tables are built once, on first use, and handed
 * out by const reference.
 */
#include "odbc_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/odbc/odbc_provider.h"
#include "db/utf16.h"
#include "demo_db.h"

namespace qel::test {

bool DriverRegistered(const std::string& name) {
  const std::vector<std::string> drivers = db::odbc::InstalledDrivers();
  return std::find(drivers.begin(), drivers.end(), name) != drivers.end();
}

Pieces ReadPieces(db::Recordset& rs, const std::string& column, long length) {
  Pieces out;
  std::string text;
  db::Bytes bytes;
  bool is_text = false;
  // Null alone ends the loop, not a piece of size zero. An empty value therefore adds one size of
  // 0 before the Null, while a NULL column gives Null at once and leaves sizes empty.
  for (db::Value piece = rs.Fields(column).GetChunk(length); !piece.IsNull();
       piece = rs.Fields(column).GetChunk(length)) {
    if (piece.kind() == db::Value::Kind::kText) {
      is_text = true;
      out.sizes.push_back(Utf16Units(piece.AsText()));
      text += piece.AsText();
    } else {
      out.sizes.push_back(piece.AsBinary().size());
      bytes.insert(bytes.end(), piece.AsBinary().begin(), piece.AsBinary().end());
    }
  }
  // Tests the sizes and not the joined data, so an empty value becomes an empty Text or Binary and
  // only a NULL column leaves whole as Null.
  if (!out.sizes.empty()) {
    out.whole = is_text ? db::Value::Text(text) : db::Value::Binary(bytes);
  }
  return out;
}

db::Error OpenError(const std::string& connection_string) {
  db::Connection c;
  try {
    c.Open(connection_string, "", "", db::adConnectUnspecified);
  } catch (const db::Error& e) {
    EXPECT_FALSE(c.IsOpen());
    return e;
  }
  // ADD_FAILURE records the failure and goes on. The fatal ASSERT macros return without a value,
  // so they cannot be used in a function that returns an Error.
  ADD_FAILURE() << "opened";
  return db::Error(0, "");
}

std::string DecodeUtf16Le(const db::Bytes& bytes) {
  std::string out;
  db::Utf16LeToUtf8 decoder;
  decoder.Append(bytes.data(), bytes.size(), out);
  // Finish has to follow the last Append: only then is it known that no further byte will complete
  // a unit or a pair.
  decoder.Finish(out);
  return out;
}

std::size_t Utf16Units(const std::string& utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes (10xxxxxx) are skipped, so only lead bytes count. A lead byte from 0xF0
    // up starts a character beyond U+FFFF, which takes a surrogate pair: "a\U0001F600b" gives 1 +
    // 2 + 1 = 4.
    if ((c & 0xC0) != 0x80) units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

std::vector<db::Value> Cut(const db::Bytes& bytes, std::size_t size) {
  std::vector<db::Value> pieces;
  // A size of 0 would never advance the loop. Empty input gives no pieces at all, not one empty
  // piece.
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    const std::size_t n = std::min(size, bytes.size() - at);
    pieces.push_back(
        db::Value::Binary(db::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + n))));
  }
  return pieces;
}

db::Bytes Pattern(std::size_t n) {
  db::Bytes b(n);
  // The cast keeps the low eight bits, so the values wrap: i = 37 gives 262, stored as 6.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  return b;
}

const std::vector<LongValueRow>& LongValueRows() {
  static const std::vector<LongValueRow> rows = {
      {8192, {8192}, "h\u00e9llo\U0001F600 w\u00f6rld", 4, {4, 4, 4, 1}},
      {8193, {8192, 1}, "a\U0001F600b", 2, {3, 1}},  // a piece does not part a pair
      {0, {0}, "", 5, {0}},
      {std::nullopt, {}, "x", 1, {1}},
      {20000, {8192, 8192, 3616}, "\u4f1a\u8b70", 8192, {2}},
  };
  return rows;
}

void ExpectLongValuesInPieces(db::Connection& conn) {
  db::Recordset rs;
  rs.Open("notes", conn, db::adOpenDynamic, db::adLockReadOnly);
  EXPECT_EQ(rs.Fields("NoteText").Type(), db::adLongVarBinary);
  const std::vector<LongValueRow>& rows = LongValueRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LongValueRow& c = rows[i];
    SCOPED_TRACE("row " + std::to_string(i + 1));
    ASSERT_FALSE(rs.Eof());
    // Names in any case: a server may report them in another.
    EXPECT_EQ(rs.Fields("classid").GetValue(),
              db::Value::Integer(static_cast<std::int64_t>(10 + i)));
    EXPECT_EQ(rs.Fields("TIME_STAMP").GetValue(), db::Value::Real(static_cast<double>(i) + 0.5));
    EXPECT_EQ(rs.Fields("NoteID").GetValue(), db::Value::Integer(static_cast<std::int64_t>(i + 1)));
    const Pieces body = ReadPieces(rs, "NoteText", 8192);
    EXPECT_EQ(body.sizes, c.pieces);
    EXPECT_EQ(body.whole, c.body_size ? db::Value::Binary(Pattern(*c.body_size)) : db::Value());
    EXPECT_TRUE(rs.Fields("NoteText").GetChunk(8192).IsNull());  // stays Null
    const Pieces memo = ReadPieces(rs, "Memo", c.memo_chunk);
    EXPECT_EQ(memo.sizes, c.memo_pieces);
    EXPECT_EQ(memo.whole, db::Value::Text(c.memo));
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.Eof());
  // Moving on from the end is an error, not a silent no-op.
  EXPECT_THROW(rs.MoveNext(), db::Error);
  rs.Close();
}

const std::vector<WideTextRow>& WideTextRows() {
  static const std::vector<WideTextRow> rows = [] {
    std::string long_text;
    for (int i = 0; i < 3000; ++i) {
      long_text += "Zeile " + std::to_string(i) + ": \u00e9t\u00e9 \U0001F600 ";
    }
    // The first two rows are equal on purpose: AppendWideTextRows treats even and odd indexes
    // differently, so the long text goes through both ways of sending.
    return std::vector<WideTextRow>{
        // Odd pieces: code units and surrogate pairs cut at every place.
        {Cut(demo::Utf16Le(long_text), 8191), db::Value::Text(long_text)},
        {Cut(demo::Utf16Le(long_text), 8191), db::Value::Text(long_text)},
        {{db::Value::Binary({})}, db::Value::Text("")},  // empty, not NULL
        {{}, db::Value()},
        {{db::Value::Binary({'A', 0, 'B'})}, db::Value::Text("AB")},  // an odd last byte is kept
        {{db::Value::Text("h\u00e9llo "), db::Value::Text("w\u00f6rld")},
         db::Value::Text("h\u00e9llo w\u00f6rld")},
    };
  }();
  return rows;
}

void AppendWideTextRows(db::Connection& conn) {
  db::Recordset rs;
  rs.Open("t", conn, db::adOpenDynamic, db::adLockOptimistic);
  const std::vector<WideTextRow>& rows = WideTextRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool extra_first = i % 2 == 0;
    rs.AddNew();
    rs.Fields("NoteID").SetValue(db::Value::Integer(static_cast<std::int64_t>(i)));
    if (extra_first) rs.Fields("Extra").SetValue(db::Value::Integer(7));
    // A row without pieces never touches Body, which is how its NULL comes about.
    for (const db::Value& piece : rows[i].pieces) rs.Fields("Body").AppendChunk(piece);
    if (!extra_first) rs.Fields("Extra").SetValue(db::Value::Integer(7));
    rs.Update();
  }
  rs.Close();
}

}  // namespace qel::test
