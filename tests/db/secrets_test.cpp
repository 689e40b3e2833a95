// The mask of passwords: every form a server or driver may give a password
// in, and every operation of a connection whose errors may carry one.
#include "db/secrets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/adodb.h"
#include "db/provider.h"
#include "db/stored_rows.h"
#include "support/test_support.h"

namespace qel::db {
namespace {

// Checks that passwords become **** in free text and in the errors a connection throws. The first
// tests call MaskSecrets, SecretsOf and Masked directly, with tables of texts and the results
// wanted. The later ones open a real SQLite database with the password in the connection string
// and then run a table of operations, each of which must fail. One wraps the open connection in a
// double that throws a fixed error, the other lets the engine fail by itself. Lower serves the
// comparisons that must hold in either case of the letters.
std::string Lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values other than EOF, and
  // bytes above 0x7F are negative where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 143 characters: longer than the 128 a server keeps of a name.
const std::string kLong = Repeat("Zq9Secret77", 13);

TEST(MaskSecrets, MasksEveryFormAServerGivesAPasswordIn) {
  // One call of MaskSecrets: `text` goes in with `secrets`, and exactly `masked` must come out, so
  // text around a secret is checked as well.
  struct Case {
    const char* what;
    std::vector<std::string> secrets;
    std::string text, masked;
  };
  // In the overlap case the 9-character secret starts at offsets 0 and 5 of the 14 characters
  // between the brackets. Masking the first alone would leave "-abab" behind, so both must merge
  // into one ****. In the nested case the longer secret wins: "xxZQ9Sxx" becomes ****, not
  // xx****xx. In the quoting case only the quote that delimits the name is doubled, so the same
  // secret has a different spelling inside '', "" and []. The cut cases give just a prefix of the
  // secret, ended by a quote, a line end, dots or the end of the text.
  const Case cases[] = {
      {"every occurrence",
       {"Zq9Secret77"},
       "a Zq9Secret77 b Zq9Secret77 c Zq9Secret77",
       "a **** b **** c ****"},
      {"any case",
       {"Zq9Secret77"},
       "user \"zq9secret77\" in ZQ9SECRET77.zQ9sEcReT77",
       "user \"****\" in ****.****"},
      {"overlapping occurrences as one mask", {"abab-abab"}, "[abab-abab-abab]", "[****]"},
      {"a secret inside a longer one", {"Zq9S", "xxZq9Sxx"}, "1 xxZQ9Sxx 2 zq9s", "1 **** 2 ****"},
      {"quoted with each quote doubled",
       {"it's\"a]pw"},
       "'it''s\"a]pw' \"it's\"\"a]pw\" [it's\"a]]pw] it's\"a]pw",
       "'****' \"****\" [****] ****"},
      {"quoted, in another case",
       {"O'Brien-Pw"},
       "Login failed for user 'o''brien-pw'.",
       "Login failed for user '****'."},
      {"cut before a closing quote",
       {kLong},
       "Login failed for user \"" + Lower(kLong.substr(0, 128)) + "\"",
       "Login failed for user \"****\""},
      {"cut at the end of the message",
       {kLong},
       "no such table: " + kLong.substr(0, 20),
       "no such table: ****"},
      {"cut at the end of a line",
       {kLong},
       "[x]name " + kLong.substr(0, 9) + "\n[x]next",
       "[x]name ****\n[x]next"},
      {"cut before dots",
       {kLong},
       "value '" + Lower(kLong.substr(0, 30)) + "...' too long",
       "value '****...' too long"},
      {"cut, quoted with the quote doubled",
       {"Pw'" + kLong},
       "user 'PW''" + kLong.substr(0, 50),
       "user '****"},
      {"letters beyond ASCII in another case",
       {"ÄÖÜ-ПАРОЛЬ-ΩΜΕΓΑ-ΆΈ-ŁŽ"},
       "x äöü-пароль-ωμεγα-άέ-łž y ÄÖÜ-ПАРОЛЬ-ΩΜΕΓΑ-ΆΈ-ŁŽ",
       "x **** y ****"},
      {"bytes that are not UTF-8, byte for byte",
       {"\xff\xfe"
        "AB\xff"},
       "x \xff\xfe"
       "ab\xff y",
       "x **** y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // MaskSecrets edits its argument in place, so each case works on a copy.
    std::string text = c.text;
    MaskSecrets(text, c.secrets);
    EXPECT_EQ(text, c.masked);
  }
}

// The mask stays off ordinary words: short secrets, short cut prefixes, and
// prefixes that do not end where a cut value would.
TEST(MaskSecrets, LeavesOrdinaryWordsAlone) {
  struct Case {
    const char* what;
    std::string secret, text;
  };
  // Each row sits just outside a limit. "pw1" has 3 bytes, while the 4-byte "Zq9S" in the test
  // above is masked. "zq9secr" is a prefix of 7 characters before a closing quote, one short of 8.
  // "notes" has only 5. "database" does have 8, but a space follows it, and a cut value would not
  // end there.
  const Case cases[] = {
      {"a secret shorter than 4 bytes", "pw1", "a pw1 in PW1 'pw1'"},
      {"a cut prefix shorter than 8 characters", kLong, "table 'zq9secr' or ZQ9SECR"},
      {"a table that starts the secret", "notes-password", "Invalid object name 'notes'."},
      {"a prefix that no cut ends", "database-pw-1234", "database \"testdb\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    MaskSecrets(text, {c.secret});
    // The text must come back byte for byte, with no mask anywhere.
    EXPECT_EQ(text, c.text);
  }
}

// Texts made of pieces of the secret in random cases, joined by filler,
// quotes and line ends: none keeps the secret in any case.
TEST(MaskSecrets, NoMixOfOccurrencesKeepsTheSecret) {
  // The secret holds ', ] and " once each, so every style of quoting doubles exactly one character
  // of it.
  const std::string secret = "Ab'c]De\"9x";
  // Besides whole and doubled spellings there are fragments that can build the secret anew: the
  // 9-character prefix followed by "x" is the full secret again, and a lone quote or bracket may
  // land beside an occurrence and look like part of a doubled pair.
  const std::vector<std::string> pieces = {secret,
                                           Lower(secret),
                                           "ab''c]de\"9X",
                                           "AB'C]]DE\"9X",
                                           "ab'c]de\"\"9x",
                                           "Ab'c]De\"9",
                                           "x",
                                           " ",
                                           "'",
                                           "\n",
                                           "ab",
                                           "]",
                                           "\""};
  // The fixed seed makes every run build the same texts. The draws use % on the generator's output
  // because the standard fixes that sequence, whereas the results of its distributions may differ
  // between libraries.
  std::mt19937 random(20240613);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // `n` is drawn once, in the initializer, and gives 1 to 8 pieces.
    for (int i = 0, n = static_cast<int>(random() % 8) + 1; i < n; ++i) {
      text += pieces[random() % pieces.size()];
    }
    const std::string before = text;
    MaskSecrets(text, {secret});
    // Both sides are lowered, so a leftover in mixed case is found too. Only the absence of the
    // secret is checked, as no expected text is worked out for a random mix.
    ASSERT_EQ(Lower(text).find(Lower(secret)), std::string::npos) << before << " -> " << text;
  }
}

// A string that gives a password more than once, by one reading or
// another: each value is a secret, the first as much as the last.
TEST(SecretsOf, FindsEveryPasswordOfAStringThatGivesSeveral) {
  // The rows vary the key (Password, PWD, Jet OLEDB:Database Password) and the quoting (none,
  // braces, double quotes). In the second row the first two passwords lie inside the quoted Data
  // Source value, so a reading that takes that value as one piece would miss them.
  const char* const strings[] = {
      "Password=First-Pw1;Data Source=x;PWD=Second-Pw2;Password=Third-Pw3",
      "Provider=SQLite;Data Source='a;Password=First-Pw1;pwd=Second-Pw2';Password=Third-Pw3",
      "DSN=x;PWD={First-Pw1};UID=u;Password=\"Second-Pw2\";Jet OLEDB:Database Password=Third-Pw3",
      // Refused by the classic rules (a quote left open): only the scan reads it.
      "Password=First-Pw1;PWD=Third-Pw3;Password='Second-Pw2",
  };
  for (const char* cs : strings) {
    SCOPED_TRACE(cs);
    // The three passwords appear in differing case, so one comparison shows both that SecretsOf
    // returned each of them and that MaskSecrets accepts its result.
    std::string text = "first-pw1, SECOND-PW2, Third-Pw3";
    MaskSecrets(text, SecretsOf(cs));
    EXPECT_EQ(text, "****, ****, ****");
  }
}

TEST(Masked, KeepsTheNumber) {
  const Error e =
      Masked(Error(-2147217843, "Login failed for user 'ZQ9SECRET77'."), {"Zq9Secret77"});
  EXPECT_EQ(e.Number(), -2147217843);
  EXPECT_EQ(e.Description(), "Login failed for user '****'.");
}

// Every operation of a connection, its recordsets and their fields: an
// error of the provider leaves with the connection's password masked.
constexpr const char* kPassword = "Zq9Secret77";
constexpr std::int64_t kNumber = 2627;
// Three spellings of the password, one of them quoted, so that a mask which stops at the first
// occurrence or compares case would show.
const std::string kProviderText = "near ZQ9SECRET77: zq9secret77 is 'Zq9Secret77'";
const std::string kMaskedText = "near ****: **** is '****'";

// [[noreturn]] lets the overrides below that return a value consist of this call alone, without a
// return statement.
[[noreturn]] void Refuse() { throw Error(kNumber, kProviderText); }

// Throws from every operation except FieldIndex, which must succeed for ordinary names so that a
// test can get a Field and reach the operations behind it.
class RefusingRecordset : public RecordsetImpl {
 public:
  bool Eof() override { Refuse(); }
  void MoveNext() override { Refuse(); }
  void Close() override { Refuse(); }
  void AddNew() override { Refuse(); }
  void Update() override { Refuse(); }
  void UpdateBatch() override { Refuse(); }
  int FieldIndex(std::string_view name) override {
    // The name "refused" makes the lookup itself fail, which the "Fields" case needs; any other
    // name gets index 0.
    if (name == "refused") Refuse();
    return 0;
  }
  int FieldType(int) override { Refuse(); }
  Value GetValue(int) override { Refuse(); }
  void SetValue(int, const Value&) override { Refuse(); }
  Value GetChunk(int, long) override { Refuse(); }
  void AppendChunk(int, const Value&) override { Refuse(); }
};

// Refuses everything; a recordset opens (but on "refused") and refuses
// everything but finding a field.
class RefusingConnection : public ConnectionWrapper {
 public:
  using ConnectionWrapper::ConnectionWrapper;
  void Execute(std::string_view) override { Refuse(); }
  std::unique_ptr<RecordsetImpl> OpenRecordset(std::string_view source, int, int) override {
    // Only this source fails at the open. Others get a recordset, so that the error comes from a
    // later call on it.
    if (source == "refused") Refuse();
    return std::make_unique<RefusingRecordset>();
  }
  void BeginTrans() override { Refuse(); }
  void CommitTrans() override { Refuse(); }
  void CommitRetaining() override { Refuse(); }
  void RollbackTrans() override { Refuse(); }
  std::vector<std::vector<Value>> SchemaRows(int, std::string_view) override { Refuse(); }
  bool StoresValue(int, const Value&) override { Refuse(); }
  bool RenamesViews() override { Refuse(); }
  std::optional<std::vector<int>> ReadStoredRows(
      std::string_view, const std::vector<std::string>&,
      const std::function<void(const std::vector<Value>&)>&) override {
    Refuse();
  }
};

TEST(ConnectionErrors, EveryOperationMasksThePassword) {
  test::TempDir dir;
  const std::string db = dir.File("n.db");
  test::RunSql(db, "CREATE TABLE t(a)");
  Connection conn;
  // The password has to be in the string given to Open, since nothing else in the test tells the
  // connection what to mask.
  conn.Open(test::SqliteConnectionString(db) + ";Password=" + kPassword);
  // Wrapping comes after the open, because the double takes ownership of the working connection as
  // its inner one.
  conn.Wrap([](std::unique_ptr<ConnectionImpl> inner) -> std::unique_ptr<ConnectionImpl> {
    return std::make_unique<RefusingConnection>(std::move(inner));
  });

  using Op = std::function<void(Connection&)>;
  // A recordset opened on the refusing connection, for `op`.
  const auto on_recordset = [](std::function<void(Recordset&)> op) -> Op {
    // `op` is captured by copy because the returned closure outlives the parameter.
    return [op](Connection& c) {
      Recordset rs;
      rs.Open("t", c, adOpenForwardOnly, adLockOptimistic);
      op(rs);
    };
  };
  const auto on_field = [&](std::function<void(Field&)> op) -> Op {
    return on_recordset([op](Recordset& rs) {
      // Succeeds, as FieldIndex refuses only the name "refused"; the error is left to `op`.
      Field f = rs.Fields("a");
      op(f);
    });
  };
  const struct {
    const char* what;
    Op op;
  } cases[] = {
      {"Execute", [](Connection& c) { c.Execute("DELETE FROM t"); }},
      {"BeginTrans", [](Connection& c) { c.BeginTrans(); }},
      {"CommitTrans", [](Connection& c) { c.CommitTrans(); }},
      {"CommitRetaining", [](Connection& c) { c.CommitRetaining(); }},
      {"RollbackTrans", [](Connection& c) { c.RollbackTrans(); }},
      {"OpenSchema", [](Connection& c) { c.OpenSchema(adSchemaColumns, {Value::Text("t")}); }},
      {"StoresValue", [](Connection& c) { c.StoresValue(adInteger, Value::Integer(1)); }},
      {"RenamesViews", [](Connection& c) { c.RenamesViews(); }},
      {"ReadStoredRows", [](Connection& c) { ReadStoredRows(c, "t", {"a"}, nullptr); }},
      {"Recordset::Open",
       [](Connection& c) {
         Recordset rs;
         rs.Open("refused", c, adOpenForwardOnly, adLockReadOnly);
       }},
      {"Eof", on_recordset([](Recordset& rs) { rs.Eof(); })},
      {"MoveNext", on_recordset([](Recordset& rs) { rs.MoveNext(); })},
      {"AddNew", on_recordset([](Recordset& rs) { rs.AddNew(); })},
      {"Update", on_recordset([](Recordset& rs) { rs.Update(); })},
      {"UpdateBatch", on_recordset([](Recordset& rs) { rs.UpdateBatch(); })},
      {"Close", on_recordset([](Recordset& rs) { rs.Close(); })},
      {"Fields", on_recordset([](Recordset& rs) { rs.Fields("refused"); })},
      {"Field::Type", on_field([](Field& f) { f.Type(); })},
      {"GetValue", on_field([](Field& f) { f.GetValue(); })},
      {"SetValue", on_field([](Field& f) { f.SetValue(Value::Integer(1)); })},
      {"GetChunk", on_field([](Field& f) { f.GetChunk(10); })},
      {"AppendChunk", on_field([](Field& f) { f.AppendChunk(Value::Text("x")); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.op(conn);
      // Reached only when the operation did not throw. It records a failure without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), kNumber);
      // The whole text is compared: the three spellings are masked and the words between them are
      // kept.
      EXPECT_EQ(e.Description(), kMaskedText);
    }
  }
}

// The engine's own texts, with names that hold the password in other cases:
// the statements, reads and catalog reads that the commands run.
TEST(ConnectionErrors, EngineTextsAreMaskedInEveryStatementAfterTheOpen) {
  test::TempDir dir;
  const std::string db = dir.File("n.db");
  // SQLite does not resolve a view's columns when the view is created, so this succeeds although t
  // has no column ZQ9SECRET77. Each later use of the view fails, and the engine's message then
  // names the column.
  test::RunSql(db,
               "CREATE TABLE t(a);"
               "CREATE VIEW notes AS SELECT zq9secret77.ZQ9SECRET77 AS NoteText FROM t AS "
               "zq9secret77;");
  Connection conn;
  conn.Open(test::SqliteConnectionString(db) + ";Password='" + kPassword + "'");
  using Op = std::function<void(Connection&)>;
  const struct {
    const char* what;
    Op op;
  } cases[] = {
      {"Execute", [](Connection& c) { c.Execute("DELETE FROM zQ9sEcReT77"); }},
      {"Recordset::Open",
       [](Connection& c) {
         Recordset rs;
         // The loop after the open reads to the end, so the error counts whether it comes from
         // opening or from stepping.
         rs.Open("SELECT NoteText FROM notes", c, adOpenForwardOnly, adLockReadOnly);
         while (!rs.Eof()) rs.MoveNext();
       }},
      {"OpenSchema", [](Connection& c) { c.OpenSchema(adSchemaColumns, {Value::Text("notes")}); }},
      {"ReadStoredRows", [](Connection& c) { ReadStoredRows(c, "notes", {"NoteText"}, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.op(conn);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(Lower(e.Description()).find("zq9secret77"), std::string::npos) << e.Description();
      // The mask itself must be present. Without this check an unrelated error that never
      // mentioned the password would pass.
      EXPECT_NE(e.Description().find("****"), std::string::npos) << e.Description();
    }
  }
}

}  // namespace
}  // namespace qel::db
