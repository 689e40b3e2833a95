// Connection strings on their way to an ODBC driver, and Field.Type numbers:
// pure functions, no driver involved.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include "db/adodb.h"
#include "db/error.h"
#include "db/odbc/odbc_connection_text.h"
#include "db/odbc/odbc_types.h"

namespace qel::db::odbc {
namespace {

// Feeds connection strings and SQL type numbers to the provider's text functions and compares the
// results with tables of expected values. Text in the classic form is parsed first and then
// translated for one of the three drivers declared here, while ODBC text goes whole to the
// pass-through function or to Connection::Open. Each table loop puts the current row into the
// failure trace, so a new case is a new row. Rows that must be refused are checked for a fragment
// of the error text and for the absence of the row's sample password.
const SqlServerDriver kFreeTds{"FreeTDS", true, 0};
// The values are the driver's name, is_freetds and version. The version matters beyond the name:
// Encrypt=strict is written out for 18 and refused for 17.
const SqlServerDriver kVendor18{"ODBC Driver 18 for SQL Server", false, 18};
const SqlServerDriver kVendor17{"ODBC Driver 17 for SQL Server", false, 17};

// Ends every FreeTDS string that the translation writes. It begins with ';', so a value in braces
// just before it already has the separator it needs: PWD={p;wx'y} is followed by ;TDS_Version,
// where the vendor's driver, with nothing after the password, gets an extra ';' at the end.
constexpr char kTdsTail[] = ";TDS_Version=7.4;ClientCharset=UTF-8";

// The expected text is a std::string because rows build it at run time from a driver prefix and
// the FreeTDS tail. The driver is held by pointer to one of the constants above, which outlive the
// table.
struct TranslationCase {
  const char* ado;
  const SqlServerDriver* driver;
  std::string odbc;
};

// Whole strings are compared, so the order of the keywords counts as well as their values. Server
// comes right after Driver, then Database, UID and PWD, whatever the order given: a row that
// starts with User ID and ends its server part with Data Source=db01 still yields
// Server=db01;Database=Notes;UID=sa;PWD=pw.
TEST(TranslateAdoToOdbc, WritesTheChosenDriversKeywords) {
  const std::string ft = "Driver={FreeTDS};";
  const std::string v18 = "Driver={ODBC Driver 18 for SQL Server};";
  const std::string v17 = "Driver={ODBC Driver 17 for SQL Server};";
  // Many inputs appear twice because the drivers want different text. A port becomes a pair of its
  // own for FreeTDS (db01,1533 gives Server=db01;Port=1533) but stays after the comma for the
  // vendor's driver. A missing server, '.' and (local) all become localhost. FreeTDS gets
  // Encryption=require or request in place of Encrypt, and no pair for TrustServerCertificate.
  const TranslationCase cases[] = {
      // The forms of Data Source and its synonyms.
      {"Provider=SQLOLEDB;Data Source=db01;Initial Catalog=Notes;User ID=sa;Password=pw", &kFreeTds,
       ft + "Server=db01;Database=Notes;UID=sa;PWD=pw" + kTdsTail},
      {"Provider=SQLOLEDB;Data Source=db01;Initial Catalog=Notes;User ID=sa;Password=pw",
       &kVendor18, v18 + "Server=db01;Database=Notes;UID=sa;PWD=pw"},
      {"Provider=SQLOLEDB.1;Data Source=db01\\SQLEXPRESS;User ID=sa;Password=pw", &kFreeTds,
       ft + "Server=db01\\SQLEXPRESS;UID=sa;PWD=pw" + kTdsTail},
      {"Provider=SQLOLEDB.1;Data Source=db01\\SQLEXPRESS;User ID=sa;Password=pw", &kVendor18,
       v18 + "Server=db01\\SQLEXPRESS;UID=sa;PWD=pw"},
      {"Provider=SQLNCLI11;Server=db01,1533;Database=Notes;UID=sa;PWD=pw", &kFreeTds,
       ft + "Server=db01;Port=1533;Database=Notes;UID=sa;PWD=pw" + kTdsTail},
      {"Provider=SQLNCLI11;Server=db01,1533;Database=Notes;UID=sa;PWD=pw", &kVendor17,
       v17 + "Server=db01,1533;Database=Notes;UID=sa;PWD=pw"},
      {"Provider=MSOLEDBSQL;Address=tcp:10.0.0.7, 1433;User ID=sa;Password=pw", &kFreeTds,
       ft + "Server=10.0.0.7;Port=1433;UID=sa;PWD=pw" + kTdsTail},
      {"Provider=MSOLEDBSQL19;Addr=tcp:db01,1433;User ID=sa;Password=pw", &kVendor18,
       v18 + "Server=db01,1433;UID=sa;PWD=pw"},
      {"Provider=SQLNCLI;Network Address=(local);User ID=sa;Password=pw", &kVendor18,
       v18 + "Server=localhost;UID=sa;PWD=pw"},
      {"Provider=SQLNCLI10;Data Source=.\\SQLEXPRESS;User ID=sa;Password=pw", &kFreeTds,
       ft + "Server=localhost\\SQLEXPRESS;UID=sa;PWD=pw" + kTdsTail},
      {"provider=sqloledb;data source=localhost;user id=sa;password=pw", &kFreeTds,
       ft + "Server=localhost;UID=sa;PWD=pw" + kTdsTail},
      {"Provider=SQLOLEDB;User ID=sa;Password=pw", &kFreeTds,
       ft + "Server=localhost;UID=sa;PWD=pw" + kTdsTail},
      // With an instance and a port, the port decides.
      {"Provider=SQLOLEDB;Data Source=db01\\SQLEXPRESS,1600", &kFreeTds,
       ft + "Server=db01;Port=1600" + kTdsTail},
      {"Provider=SQLOLEDB;Data Source=db01\\SQLEXPRESS,1600", &kVendor18, v18 + "Server=db01,1600"},
      // Integrated login: the driver's own form, without a user or password.
      {"Provider=SQLOLEDB;Data Source=db01;Integrated Security=SSPI;User ID=sa;Password=pw",
       &kFreeTds, ft + "Server=db01;Trusted_Connection=Yes" + kTdsTail},
      {"Provider=SQLNCLI11;Server=db01;Trusted_Connection=yes", &kVendor18,
       v18 + "Server=db01;Trusted_Connection=yes"},
      {"Provider=SQLOLEDB;Data Source=db01;Integrated Security=false;User ID=sa;Password=pw",
       &kVendor18, v18 + "Server=db01;UID=sa;PWD=pw"},
      // Encryption, certificates, names.
      {"Provider=MSOLEDBSQL;Data Source=db01;Use Encryption for Data=True;"
       "TrustServerCertificate=True;Application Name=Notes Tool;Workstation ID=PC 7",
       &kVendor18,
       v18 + "Server=db01;Encrypt=yes;TrustServerCertificate=yes;APP=Notes Tool;WSID=PC 7"},
      {"Provider=MSOLEDBSQL;Data Source=db01;Encrypt=no;Trust Server Certificate=false", &kVendor17,
       v17 + "Server=db01;Encrypt=no;TrustServerCertificate=no"},
      {"Provider=MSOLEDBSQL19;Data Source=db01;Encrypt=Strict", &kVendor18,
       v18 + "Server=db01;Encrypt=strict"},
      {"Provider=MSOLEDBSQL;Data Source=db01;Encrypt=yes;TrustServerCertificate=yes;"
       "Application Name=Notes",
       &kFreeTds, ft + "Server=db01;Encryption=require;APP=Notes" + kTdsTail},
      {"Provider=MSOLEDBSQL;Data Source=db01;Encrypt=false", &kFreeTds,
       ft + "Server=db01;Encryption=request" + kTdsTail},
      // Keywords without a meaning here are dropped, never passed on.
      {"Provider=SQLOLEDB.1;Persist Security Info=False;User ID=sa;Password=pw;"
       "Initial Catalog=Notes;Data Source=db01;Auto Translate=True;Packet Size=4096;"
       "Use Procedure for Prepare=1;Locale Identifier=1033;Driver={Evil};DSN=other",
       &kFreeTds, ft + "Server=db01;Database=Notes;UID=sa;PWD=pw" + kTdsTail},
      // Quoting: the vendor's driver doubles '}', FreeTDS reads braces raw,
      // and a value with '}' stands bare for it; a value in braces is always
      // followed by ';'.
      {"Provider=SQLOLEDB;Data Source=db01;User ID=sa;Password='p;w}x''y'", &kVendor18,
       v18 + "Server=db01;UID=sa;PWD={p;w}}x'y};"},
      {"Provider=SQLOLEDB;Data Source=db01;User ID=sa;Password='p;wx''y'", &kFreeTds,
       ft + "Server=db01;UID=sa;PWD={p;wx'y}" + kTdsTail},
      {"Provider=SQLOLEDB;Data Source=127.0.0.1,1433;User ID=u;Password=\"x}DRIVER={./evil.so\"",
       &kFreeTds, ft + "Server=127.0.0.1;Port=1433;UID=u;PWD=x}DRIVER={./evil.so" + kTdsTail},
      {"Provider=SQLOLEDB;Data Source=127.0.0.1,1433;User ID=u;Password=\"x}DRIVER={./evil.so\"",
       &kVendor18, v18 + "Server=127.0.0.1,1433;UID=u;PWD={x}}DRIVER={./evil.so};"},
      {"Provider=SQLOLEDB;Data Source=db01;Password='hunter2}'", &kFreeTds,
       ft + "Server=db01;PWD=hunter2}" + kTdsTail},
      {"Provider=SQLOLEDB;Data Source='x}Driver={SQLite3}x'", &kFreeTds,
       ft + "Server=x}Driver={SQLite3}x" + kTdsTail},
      {"Provider=SQLOLEDB;Data Source=db01;User ID=sa;Password=\"a;Server=evil\"", &kVendor18,
       v18 + "Server=db01;UID=sa;PWD={a;Server=evil};"},
      {"Provider=SQLOLEDB;Data Source=db01;User ID=\" sa \";Password={pw", &kFreeTds,
       ft + "Server=db01;UID={ sa };PWD={{pw}" + kTdsTail},
      {"Provider=SQLOLEDB;Data Source=db01;Initial Catalog='Notes {2024}';Password=", &kVendor18,
       v18 + "Server=db01;Database={Notes {2024}}};PWD="},
  };
  for (const TranslationCase& c : cases) {
    // The driver is part of the trace because the same input occurs with more than one driver; the
    // input alone would not tell which row failed.
    SCOPED_TRACE(std::string(c.ado) + " for " + c.driver->name);
    // Parsing removes the classic quoting first, so braces in the result come from the
    // translation. For the vendor's driver 'p;w}x''y' parses to p;w}x'y, needs braces for its ';',
    // and has its '}' doubled: {p;w}}x'y}.
    EXPECT_EQ(TranslateAdoToOdbc(ConnectionString::Parse(c.ado), *c.driver).connection_string,
              c.odbc);
  }
}

TEST(TranslateAdoToOdbc, KeepsTheLoginTimeoutAndThePasswordAside) {
  const OdbcTarget t = TranslateAdoToOdbc(
      ConnectionString::Parse(
          "Provider=SQLOLEDB;Data Source=db01;User ID=sa;Password=s3cret;Connect Timeout=7"),
      kFreeTds);
  EXPECT_EQ(t.login_timeout, 7);
  EXPECT_EQ(t.driver, "FreeTDS");
  EXPECT_EQ(t.secrets, std::vector<std::string>{"s3cret"});
  // The timeout travels in login_timeout alone. The search is for the bare word, so it would catch
  // any keyword ending in Timeout with that capital.
  EXPECT_EQ(t.connection_string.find("Timeout"), std::string::npos);
  // Zero must survive as a given value. Treating it as "not set" would put the default in its
  // place. The row also covers the second spelling of the keyword.
  EXPECT_EQ(TranslateAdoToOdbc(ConnectionString::Parse("Provider=SQLOLEDB;Connection Timeout=0"),
                               kVendor18)
                .login_timeout,
            0);
}

// An instance's port: FreeTDS asks the SQL Server Browser 16 times a second
// apart whatever the login timeout, so the translation names the instance to
// look up first and takes the port found; the vendor's driver looks it up
// itself. Without Connect Timeout the classic 15 s apply.
TEST(TranslateAdoToOdbc, LeavesTheLookUpOfAnInstancesPortToTheProviderForFreeTds) {
  // Parsed once and translated three times below, so the differences between the results come from
  // the driver and the port argument alone.
  const ConnectionString named =
      ConnectionString::Parse("Provider=SQLOLEDB;Data Source=db01\\SQLEXPRESS;User ID=sa");
  const OdbcTarget before = TranslateAdoToOdbc(named, kFreeTds);
  // An assertion that ends the test, since the next lines dereference the optional.
  ASSERT_TRUE(before.instance_to_look_up);
  EXPECT_EQ(before.instance_to_look_up->host, "db01");
  EXPECT_EQ(before.instance_to_look_up->name, "SQLEXPRESS");
  EXPECT_EQ(before.login_timeout, kDefaultConnectTimeout);
  // The hint is text for the error shown when the server cannot be reached. Before the look-up it
  // has no TCP port to name, so it says where the port is asked for.
  EXPECT_NE(before.unreachable_hint.find("instance SQLEXPRESS (its port asked of the SQL Server "
                                         "Browser service, UDP port 1434)"),
            std::string::npos)
      << before.unreachable_hint;
  // The second pass: the same parsed string with the port that was found. The instance name then
  // leaves the server value, giving Server=db01;Port=1600 in place of db01\SQLEXPRESS.
  const OdbcTarget after = TranslateAdoToOdbc(named, kFreeTds, 1600);
  // Empty once a port is passed in; otherwise a caller that acts on this field would be told to
  // look up the same instance again.
  EXPECT_FALSE(after.instance_to_look_up);
  EXPECT_EQ(after.connection_string,
            "Driver={FreeTDS};Server=db01;Port=1600;UID=sa" + std::string(kTdsTail));
  // The instance name is gone from the connection string but stays in the hint, together with the
  // source of the port, so a failed connection can still be traced to what the user wrote.
  EXPECT_NE(after.unreachable_hint.find("Tried: host db01, instance SQLEXPRESS, TCP port 1600 (as "
                                        "the SQL Server Browser service gave it)"),
            std::string::npos)
      << after.unreachable_hint;
  EXPECT_FALSE(TranslateAdoToOdbc(named, kVendor18).instance_to_look_up);
  // A port written in the string settles the matter even when it is 1433, the default: it counts
  // as given, and the instance is not looked up.
  EXPECT_FALSE(
      TranslateAdoToOdbc(
          ConnectionString::Parse("Provider=SQLOLEDB;Data Source=db01\\SQLEXPRESS,1433"), kFreeTds)
          .instance_to_look_up);
  // Names that are not plain are not shown: they may hold the rest of a string.
  const OdbcTarget odd = TranslateAdoToOdbc(
      ConnectionString::Parse("Provider=SQLOLEDB;Data Source='db 01;x'"), kVendor18);
  // The host here holds a blank and a ';', so the hint puts the fixed words "the host given" in
  // its place. No port was given either, and the hint then names 1433 and marks it as the default.
  EXPECT_NE(odd.unreachable_hint.find("Tried: host the host given, TCP port 1433 (the default)"),
            std::string::npos)
      << odd.unreachable_hint;
}

// The last field is a fragment that the error's description must contain, not the whole text, so
// wording around it may change without touching the row.
struct RefusalCase {
  const char* ado;
  const SqlServerDriver* driver;
  const char* expected;
};

// For FreeTDS a value with '}' can only stand bare, so it is refused as soon as something else
// calls for braces: a ';' as in hunter};2, a leading '{' as in {hunter2}, or a leading blank. The
// text names the keyword as the user wrote it, such as Data Source, not the ODBC keyword.
TEST(TranslateAdoToOdbc, RefusesWhatItCannotCarryWithoutQuotingIt) {
  // Some literals are split in two on purpose: a \x escape takes every hex digit that follows, so
  // the D of Driver would become part of \xbd. The bytes C1 BD are an overlong form of '}' (7D),
  // which is not well-formed UTF-8 and is refused as such, before any question of braces.
  const RefusalCase cases[] = {
      {"Provider=SQLOLEDB;Data Source=db01;Password='hunter};2'", &kFreeTds,
       "Password: the value cannot be given to the FreeTDS driver"},
      {"Provider=SQLOLEDB;Data Source=db01;Password='hunter2;}'", &kFreeTds,
       "Password: the value cannot be given to the FreeTDS driver"},
      {"Provider=SQLOLEDB;Data Source=db01;Password='{hunter2}'", &kFreeTds,
       "Password: the value cannot be given to the FreeTDS driver"},
      {"Provider=SQLOLEDB;Data Source=db01;Password=' hunter2}'", &kFreeTds,
       "Password: the value cannot be given to the FreeTDS driver"},
      {"Provider=SQLOLEDB;Data Source='x;}Driver={SQLite3}x'", &kFreeTds,
       "Data Source: the value cannot be given to the FreeTDS driver"},
      // Characters that the driver manager reads by their low byte: U+017D as
      // '}', U+0100 as the end of the string.
      {"Provider=SQLOLEDB;Data Source=db01;Password='hunter2;\xc5\xbd"
       "Driver={Evil}'",
       &kVendor18, "Password: the value holds a character that the ODBC driver manager would read"},
      {"Provider=SQLOLEDB;Data Source=db01;Application Name='hunter2\xc4\x80'", &kFreeTds,
       "Application Name: the value holds a character that the ODBC driver manager"},
      {"Provider=SQLOLEDB;Data Source=db01;Workstation ID='hunter2\xc1\xbd'", &kVendor18,
       "Workstation ID: the value is not well-formed UTF-8."},
      {"Provider=SQLOLEDB;Data Source=db01;User ID='sa};x'", &kFreeTds, "User ID:"},
      {"Provider=SQLOLEDB;Data Source=db01,hunter2", &kVendor18,
       "Data Source: the port after ',' must be a number from 1 to 65535."},
      {"Provider=SQLOLEDB;Data Source=db01,70000", &kFreeTds, "must be a number from 1 to 65535"},
      {"Provider=SQLOLEDB;Data Source=np:\\\\db01\\pipe\\sql\\query", &kVendor18,
       "only TCP connections"},
      {"Provider=MSOLEDBSQL;Data Source=(localdb)\\MSSQLLocalDB", &kVendor18,
       "LocalDB is not available"},
      {"Provider=SQLOLEDB;Integrated Security=hunter2", &kVendor18,
       "Integrated Security: the value must be SSPI, true or false."},
      {"Provider=SQLOLEDB;Trusted_Connection=maybe", &kFreeTds, "Trusted_Connection:"},
      {"Provider=SQLOLEDB;Encrypt=hunter2", &kVendor18, "Encrypt: the value must be"},
      {"Provider=SQLOLEDB;Encrypt=strict", &kVendor17, "Encrypt=strict needs ODBC Driver 18"},
      {"Provider=SQLOLEDB;Encrypt=strict", &kFreeTds, "not offered by the FreeTDS driver"},
      {"Provider=SQLOLEDB;TrustServerCertificate=hunter2", &kVendor18, "TrustServerCertificate:"},
      {"Provider=SQLOLEDB;Connect Timeout=hunter2", &kFreeTds,
       "Connect Timeout: the value must be a whole number of seconds."},
      {"Provider=SQLOLEDB;Connect Timeout=-1", &kFreeTds, "whole number of seconds"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.ado);
    try {
      // Parsing is inside the try block too, so an error from the parser would also land in the
      // handler. The fragment checked there is what ties the refusal to the intended rule.
      TranslateAdoToOdbc(ConnectionString::Parse(c.ado), *c.driver);
      // Records the failure and goes on to the next row; FAIL() would leave the test and hide the
      // rows after it.
      ADD_FAILURE() << "translated";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kBadInitString);
      EXPECT_NE(e.Description().find(c.expected), std::string::npos) << e.Description();
      // Looks for the common start of the sample values, so a message that quotes only the part
      // before a '}' or ';' is caught as well.
      EXPECT_EQ(e.Description().find("hunter"), std::string::npos) << e.Description();
    }
  }
}

// The order of the installed list does not matter: 18 wins over 17, and either wins over FreeTDS.
// The name is matched without regard to case but returned as installed, so freetds stays freetds.
// A driver called plain "SQL Server" does not count, and a list without a suitable name gives no
// driver.
TEST(ChooseSqlServerDriver, PrefersTheVendorsNewestDriver) {
  struct Case {
    std::vector<std::string> installed;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{"PostgreSQL Unicode", "FreeTDS", "SQLite3"}, "FreeTDS"},
      {{"FreeTDS", "ODBC Driver 17 for SQL Server"}, "ODBC Driver 17 for SQL Server"},
      {{"ODBC Driver 17 for SQL Server", "FreeTDS", "ODBC Driver 18 for SQL Server"},
       "ODBC Driver 18 for SQL Server"},
      {{"freetds"}, "freetds"},
      {{"SQL Server", "PostgreSQL Unicode"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SqlServerDriver> d = ChooseSqlServerDriver(c.installed);
    // Stops the test on a mismatch, because both optionals are dereferenced below once the result
    // is known to hold a value.
    ASSERT_EQ(d.has_value(), c.chosen.has_value());
    if (d) {
      EXPECT_EQ(d->name, *c.chosen);
    }
  }
  EXPECT_TRUE(ChooseSqlServerDriver({"FreeTDS"})->is_freetds);
  // The number is taken from a name of this form. Translation depends on it to decide whether
  // Encrypt=strict can be written.
  EXPECT_EQ(ChooseSqlServerDriver({"ODBC Driver 18 for SQL Server"})->version, 18);
}

// Covers one pair on its own. The result has no ';' after it, even when the value is in braces;
// the functions that join pairs add the separator.
TEST(OdbcPair, BracesOnlyWhatNeedsThemAndNeverLetsAValueEndThePair) {
  struct Case {
    const char* value;
    // The rule says what braces mean to the reader of the string. With kOdbc a '}' inside is
    // doubled, with kFreeTds and kPlain it cannot be written inside braces at all, and kBareOnly
    // refuses a value that would need them.
    BraceRule rule;
    const char* pair;
  };
  // The same value can take different forms: a}b becomes {a}}b} under kOdbc, where '}' is doubled,
  // and stays bare under kFreeTds. The four-byte character is U+1F642, D83D DE42 in UTF-16; its
  // low bytes are '=' and 'B', neither of which calls for braces, so it stands bare.
  const Case cases[] = {
      {"plain", BraceRule::kOdbc, "PWD=plain"},
      {"", BraceRule::kOdbc, "PWD="},
      {"a;UID=root", BraceRule::kOdbc, "PWD={a;UID=root}"},
      {"a;UID=root", BraceRule::kFreeTds, "PWD={a;UID=root}"},
      {"a}b", BraceRule::kOdbc, "PWD={a}}b}"},
      {"a}b", BraceRule::kFreeTds, "PWD=a}b"},
      {"x}DRIVER={./evil.so", BraceRule::kFreeTds, "PWD=x}DRIVER={./evil.so"},
      {"ends}", BraceRule::kFreeTds, "PWD=ends}"},
      {"a{b", BraceRule::kOdbc, "PWD={a{b}"},
      {"a{b", BraceRule::kPlain, "PWD={a{b}"},
      // Outside ASCII, what the driver manager reads of each UTF-16 unit:
      // U+017D as '}' stands bare, U+013B as ';' goes in braces, U+017B as
      // '{' too when it comes first.
      {"\xc5\xbd", BraceRule::kOdbc, "PWD=\xc5\xbd"},
      {"a\xc4\xbb", BraceRule::kFreeTds, "PWD={a\xc4\xbb}"},
      {"\xc5\xbbx", BraceRule::kOdbc, "PWD={\xc5\xbbx}"},
      {"x\xc5\xbb", BraceRule::kOdbc, "PWD=x\xc5\xbb"},
      {"\xf0\x9f\x99\x82", BraceRule::kFreeTds, "PWD=\xf0\x9f\x99\x82"},
      {"x};UID=root", BraceRule::kOdbc, "PWD={x}};UID=root}"},
      {"{x", BraceRule::kFreeTds, "PWD={{x}"},
      {"it's", BraceRule::kOdbc, "PWD=it's"},
      {" padded ", BraceRule::kOdbc, "PWD={ padded }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OdbcPair("PWD", c.value, c.rule), c.pair) << c.value;
  }
  // The same value as in the table, where kOdbc carries it as {x}};UID=root}. Here the ';' calls
  // for braces and the '}' forbids them, so no form is left.
  EXPECT_THROW(OdbcPair("PWD", "x};UID=root", BraceRule::kFreeTds), Error);
  // Three separate reasons for braces, each met with a '}': a ';', a leading blank and a leading
  // '{'. The '}' alone would be accepted, as ends} is above.
  for (const char* v : {"a;}", " a}", "{a}"}) {
    EXPECT_THROW(OdbcPair("PWD", v, BraceRule::kFreeTds), Error) << v;
  }
  EXPECT_THROW(OdbcPair("PWD", "a}b", BraceRule::kPlain), Error);
  // The blank at the end is what needs braces; without them a reader may drop it, and the value
  // would change silently.
  EXPECT_THROW(OdbcPair("PWD", "a b ", BraceRule::kBareOnly), Error);
  // U+017D stands bare in the table, but the ';' here forces braces, and inside them its low byte
  // 7D would be read as the closing one. Doubling applies to a real '}', so even kOdbc has no form
  // for this value.
  EXPECT_THROW(OdbcPair("PWD", ";\xc5\xbd", BraceRule::kOdbc), Error);
  // U+0100 has the low byte 00, which the driver manager would take as the end of the string.
  // Braces do not help against that.
  EXPECT_THROW(OdbcPair("PWD", "a\xc4\x80", BraceRule::kOdbc), Error);
  // The bytes encode DC7D, half of a surrogate pair, which well-formed UTF-8 may not contain.
  EXPECT_THROW(OdbcPair("PWD", "\xed\xb1\xbd", BraceRule::kFreeTds), Error);
  // U+1F600 is D83D DE00 in UTF-16: the driver manager would end the string.
  EXPECT_THROW(OdbcPair("PWD", "\xf0\x9f\x98\x80", BraceRule::kFreeTds), Error);
  // The length is given because a plain literal would be cut at the NUL and arrive as the harmless
  // value "a". The table holds const char* for its values, so this case cannot be a row there.
  EXPECT_THROW(OdbcPair("PWD", std::string("a\0b", 3), BraceRule::kOdbc), Error);
}

TEST(PassThroughTarget, HandsOdbcStringsToTheDriverManagerWithEveryValueWrittenAnew) {
  struct Case {
    const char* text;
    // No value means that the text is not an ODBC string and is left to others. That differs from
    // a refusal, which throws.
    std::optional<std::string> odbc;
    // Empty unless the string names a driver; dsn likewise. With FileDSN= both stay empty, since
    // the string itself names neither.
    std::string driver;
    std::string dsn;
  };
  // Values are read and written again, not copied. Braces go where they are not needed ({a b}
  // becomes a b), except around a driver's name, which gets them even if it had none. Of repeated
  // keywords the last wins with its own spelling: DSN=a;DSN=b;UID=x;uid=y gives DSN=b;uid=y. For
  // the vendor's driver {a};UID=evil;{b} becomes {{a}};UID=evil;{b}}}, each '}' doubled and one
  // more to close.
  const Case cases[] = {
      {"DSN=notes", "DSN=notes", "", "notes"},
      {"Driver={SQLite3};Database=/tmp/notes.db", "Driver={SQLite3};Database=/tmp/notes.db",
       "SQLite3", ""},
      {"Driver=SQLite3;Database={/tmp/notes.db}", "Driver={SQLite3};Database=/tmp/notes.db",
       "SQLite3", ""},
      // Each driver's own reading of braces.
      {"Driver={FreeTDS};Server=db01;UID=sa;PWD={a;b};TDS_Version=7.4",
       "Driver={FreeTDS};Server=db01;UID=sa;PWD={a;b};TDS_Version=7.4", "FreeTDS", ""},
      {"Driver={FreeTDS};Server=db01;UID=sa;PWD={a}}b}",
       "Driver={FreeTDS};Server=db01;UID=sa;PWD=a}b", "FreeTDS", ""},
      {"Driver={FreeTDS};Server=db01;UID=sa;PWD={a b}",
       "Driver={FreeTDS};Server=db01;UID=sa;PWD=a b", "FreeTDS", ""},
      {"Driver={FreeTDS};Server=db01;UID=sa;PWD={a;b}",
       "Driver={FreeTDS};Server=db01;UID=sa;PWD={a;b};", "FreeTDS", ""},
      {"Driver={ODBC Driver 18 for SQL Server};Server=db01;PWD={x}};y}",
       "Driver={ODBC Driver 18 for SQL Server};Server=db01;PWD={x}};y};",
       "ODBC Driver 18 for SQL Server", ""},
      {"Driver={ODBC Driver 18 for SQL Server};PWD=\"{a};UID=evil;{b}\"",
       "Driver={ODBC Driver 18 for SQL Server};PWD={{a}};UID=evil;{b}}};",
       "ODBC Driver 18 for SQL Server", ""},
      {" dsn = notes ; uid = sa ;", "dsn=notes;uid=sa", "", "notes"},
      // MSDASQL: the classic library's keywords become ODBC's.
      {"Provider=MSDASQL;DSN=notes;User ID=sa;Password=pw;Persist Security Info=False",
       "DSN=notes;UID=sa;PWD=pw", "", "notes"},
      {"Provider=MSDASQL.1;Data Source=notes;Initial Catalog=Archive;Password='a;b'",
       "DSN=notes;DATABASE=Archive;PWD={a;b};", "", "notes"},
      {"Provider=MSDASQL;Extended Properties=\"Driver={PostgreSQL Unicode};Servername=db;"
       "Port=5432\";User ID=u",
       "Driver={PostgreSQL Unicode};Servername=db;Port=5432;UID=u", "PostgreSQL Unicode", ""},
      {"Provider=MSDASQL;Driver={FreeTDS};Server=db01;Password='p;wx'",
       "Driver={FreeTDS};Server=db01;PWD={p;wx};", "FreeTDS", ""},
      {"FileDSN=/tmp/notes.dsn;UID=sa;PWD={a b}", "FileDSN=/tmp/notes.dsn;UID=sa;PWD=a b", "", ""},
      {"Provider=MSDASQL;Driver={SQLite3};Database=\"/tmp/a;b.db\";User ID=me",
       "Driver={SQLite3};Database={/tmp/a;b.db};UID=me", "SQLite3", ""},
      {"DSN=a;DSN=b;UID=x;uid=y", "DSN=b;uid=y", "", "b"},
      // Not ODBC strings: for the classic parser and the other providers.
      {"Provider=SQLite;Data Source=notes.db", std::nullopt, "", ""},
      {"Provider=SQLOLEDB;Data Source=db01;DSN=x", std::nullopt, "", ""},
      {"Data Source=notes.db", std::nullopt, "", ""},
      {"", std::nullopt, "", ""},
      {"Provider=SQLite;Data Source={unclosed", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Empty user and password arguments mean that none were given apart, so the string's own UID
    // and PWD stay in the result.
    const std::optional<OdbcTarget> t = PassThroughTarget(c.text, "", "");
    ASSERT_EQ(t.has_value(), c.odbc.has_value());
    // Rows that expect no target end here; their driver and dsn columns are not looked at.
    if (!t) continue;
    EXPECT_EQ(t->connection_string, *c.odbc);
    EXPECT_EQ(t->driver, c.driver);
    EXPECT_EQ(t->dsn, c.dsn);
  }
}

// Strings made to smuggle a keyword past the reading that masks the password,
// to have a driver read another value than the one read here, or to show a
// password in an error: each is refused as malformed, by a text that quotes
// nothing of it, before any driver is loaded.
TEST(ConnectionOpen, RefusesEveryStringThatTwoReadingsCouldTakeApartDifferently) {
  struct Case {
    // A std::string, not a pointer, because one row holds a NUL in the middle and another is built
    // with 40000 repeated characters.
    std::string text;
    const char* says;
    // Defaults to the number for a malformed string. Only the row whose Provider value is itself a
    // quoted connection string sets another, since there the provider cannot be found.
    std::int64_t number = errc::kBadInitString;
  };
  // Positions in the messages count from 1: in DSN=x;PWD=S3cr3t followed by the byte FF, sixteen
  // characters come first and the error names character 17. The length check reports the whole
  // text: 25 characters up to Comment= plus 40000 make 40025, above the limit of 32767.
  const Case cases[] = {
      // ODBC's rules refuse it: no other reading is tried.
      {"Driver={SQLite3};Comment=\"{x};Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;"
       "Y={y}\";Foo={",
       "a value in braces without its closing brace at character 94"},
      {"DSN=x;PWD={S3cr3t}-Zz9;UID=evil}", "text after a value in braces or quotes"},
      {"DSN=notes;PWD={S3cr3t", "a value in braces without its closing brace"},
      {"DSN=notes;S3cr3t", "a keyword without '='"},
      {"Provider=MSDASQL;Password=S3cr3t;S3cr3t", "a keyword without '='"},
      {"DSN=x;{UID}=evil;PWD=S3cr3t", "a keyword holding one of"},
      {"DSN=x;PWD==junk=S3cr3t-Zz9", "'==' after a keyword"},
      {"Provider=MSDASQL;Extended Properties=\"DSN=x;PWD={S3cr3t}-Zz9\"",
       "text after a value in braces or quotes"},
      // The classic rules see an ODBC string that ODBC's rules do not.
      {"Provider=SQLite;X={;Provider=MSDASQL;DSN=evil;PWD=S3cr3t}",
       "reads as an ODBC string by one of the classic rules and ODBC's and not by the other"},
      {"Provider=SQLite;Provider={MSDASQL};DSN=evil;PWD=S3cr3t",
       "reads as an ODBC string by one of the classic rules and ODBC's and not by the other"},
      // A value that the driver of a data source might read otherwise.
      {"DSN=x;Password=\"{a};UID=evil;{b}\"", "PWD: the value holds '}'"},
      {"Driver={FreeTDS};Password=\"{a};UID=evil;{b}\"", "cannot be given to the FreeTDS driver"},
      {"Driver={Evil}};x}", "Driver: a driver's name holding"},
      {"Driver={FreeTDS};PWD={S3cr3t;x}}y}",
       "PWD: the value cannot be given to the FreeTDS driver"},
      {"FileDSN=/tmp/x.dsn;PWD={S3cr3t;x}", "PWD: with FileDSN= the driver manager writes"},
      // What the driver manager reads otherwise: the first of DSN and Driver,
      // each UTF-16 unit by its low byte.
      {"DSN=x;Driver={evil};PWD=S3cr3t", "one of DSN=, Driver= and FileDSN=, not with several"},
      {"Driver={FreeTDS};\xc5\x84RIVER={evil};PWD=S3cr3t",
       "a keyword holding a control character or a character outside ASCII"},
      {"Driver={FreeT\xc4\x84"
       "DS};PWD=S3cr3t",
       "Driver: the name holds a character outside ASCII"},
      {"Driver={FreeTDS};PWD=\"S3cr3t;\xc5\xbd;Driver={evil}\"",
       "PWD: the value holds a character that the ODBC driver manager would read as '}'"},
      // A quoted value is not named as a provider.
      {"Provider='SQLOLEDB;Data Source=127.0.0.1,1;User ID=sa;Password=S3cr3t-Zz9'",
       "Provider cannot be found: the value of Provider is not a provider name.",
       errc::kProviderNotFound},
      {"Provider=SQLOLEDB;Data Source='127.0.0.1,1;Password=S3cr3t-Zz9'",
       "Data Source: the port after ',' must be a number"},
      // No NUL and nothing but UTF-8, anywhere.
      {std::string("Provider=SQLite;Data Source=/tmp/a\0S3cr3t.db", 45),
       "a NUL character at character 35"},
      {"DSN=x;PWD=S3cr3t\xff", "text that is not UTF-8 at character 17"},
      {"DSN=x;PWD=\xed\xa0\x80S3cr3t", "text that is not UTF-8 at character 11"},
      {"DSN=x;PWD=\xc0\xafS3cr3t", "text that is not UTF-8 at character 11"},
      // Longer than the driver manager takes.
      {"DSN=x;PWD=S3cr3t;Comment=" + std::string(40000, 'a'),
       "too long for the ODBC driver manager: 40025 characters, of at most 32767."},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters so that the row with the very long comment does not flood the output.
    SCOPED_TRACE(c.text.substr(0, 120));
    // A new connection for each row, so that nothing left from one refused string can affect the
    // next.
    Connection conn;
    try {
      conn.Open(c.text);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), c.number);
      EXPECT_NE(e.Description().find(c.says), std::string::npos) << e.Description();
      EXPECT_EQ(e.Description().find("S3cr3t"), std::string::npos) << e.Description();
      // The sample names meant to be slipped in must not be quoted either, since a message that
      // repeats them would also be repeating a piece of the string.
      EXPECT_EQ(e.Description().find("evil"), std::string::npos) << e.Description();
    }
  }
}

TEST(PassThroughTarget, PutsTheGivenUserAndPasswordInPlaceAndRemembersThePassword) {
  // The arguments replace the string's UID and PWD where they stand, so no second pair of either
  // appears. The new password has a ';' and is written as {n;ew}, followed by ';' because it comes
  // last. Connect Timeout is taken out and returned as a number.
  const std::optional<OdbcTarget> t =
      PassThroughTarget("Driver={FreeTDS};UID=old;PWD=old;Connect Timeout=3", "new", "n;ew");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->connection_string, "Driver={FreeTDS};UID=new;PWD={n;ew};");
  EXPECT_EQ(t->login_timeout, 3);
  // The secret is the value itself, without the braces it has in the connection string, and the
  // replaced password is not kept.
  EXPECT_EQ(t->secrets, std::vector<std::string>{"n;ew"});
}

TEST(PassThroughTarget, RefusesAnMsdasqlStringWithoutADataSource) {
  // The source is missing in two places: among the string's own keywords, and inside Extended
  // Properties, whose contents are read as pairs of their own and could have supplied it.
  for (const char* text : {"Provider=MSDASQL;User ID=sa;Password=hunter2",
                           "Provider=MSDASQL;Extended Properties='UID=sa;PWD=hunter2'"}) {
    try {
      PassThroughTarget(text, "", "");
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_NE(e.Description().find("needs DSN=, Driver= or FileDSN="), std::string::npos);
      EXPECT_EQ(e.Description().find("hunter2"), std::string::npos);
    }
  }
  // The inner text is split at ';' and its first part has no '=', so it fails as a malformed
  // string. Any Error will do here; the wording is not checked.
  EXPECT_THROW(PassThroughTarget("Provider=MSDASQL;Extended Properties='a;b'", "", ""), Error);
}

// Connection::Open hands ODBC strings to this provider and leaves every other
// string to the classic parser and the other providers, as before.
TEST(ConnectionOpen, LeavesStringsThatAreNotOdbcToTheOtherProviders) {
  struct Case {
    const char* text;
    std::int64_t number;
  };
  // The number shows how far a string got. An unclosed quote and an MSDASQL string without a data
  // source are malformed, while an unknown provider, or none named, is a provider not found.
  const Case cases[] = {
      {"Provider=SQLOLEDB;Data Source='db01;Password=hunter2", errc::kBadInitString},
      {"Provider=Jet;Data Source=x.mdb;Password=hunter2", errc::kProviderNotFound},
      {"Data Source=x.db;Password=hunter2", errc::kProviderNotFound},
      {"Provider=MSDASQL;Password=hunter2", errc::kBadInitString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Connection conn;
    try {
      conn.Open(c.text);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), c.number) << e.Description();
      EXPECT_EQ(e.Description().find("hunter2"), std::string::npos) << e.Description();
    }
    // A failed Open must leave the object closed, so that a caller who catches the error does not
    // go on with a half-opened connection.
    EXPECT_FALSE(conn.IsOpen());
  }
}

TEST(AdoTypeOf, GivesTheClassicNumbersForTheDriversTypes) {
  struct Case {
    int sql_type;
    // The column size as the driver reports it. Zero is a real input, standing for a type without
    // a stated limit, and must not be taken as an empty column.
    unsigned long long size;
    int digits;
    bool is_unsigned;
    int ado;
  };
  // Size decides between the ordinary and the long type: SQL_WVARCHAR with 4000 is adVarWChar,
  // with 4001 or 0 it is adLongVarWChar. For SQL_TINYINT the sign flag decides, giving
  // adUnsignedTinyInt or adTinyInt for the same size. SQL_FLOAT maps to adDouble and SQL_REAL to
  // adSingle.
  const Case cases[] = {
      {SQL_WLONGVARCHAR, 1073741823, 0, false, adLongVarWChar},
      {SQL_WVARCHAR, 0, 0, false, adLongVarWChar},  // NVARCHAR(MAX)
      {SQL_WVARCHAR, 4000, 0, false, adVarWChar},
      {SQL_WVARCHAR, 4001, 0, false, adLongVarWChar},
      {SQL_WCHAR, 10, 0, false, adWChar},
      {SQL_LONGVARBINARY, 2147483647, 0, false, adLongVarBinary},  // IMAGE
      {SQL_VARBINARY, 0, 0, false, adLongVarBinary},               // VARBINARY(MAX)
      {SQL_VARBINARY, 8000, 0, false, adVarBinary},
      {SQL_BINARY, 16, 0, false, adBinary},
      {SQL_LONGVARCHAR, 2147483647, 0, false, adLongVarChar},
      {SQL_VARCHAR, 0, 0, false, adLongVarChar},  // VARCHAR(MAX)
      {SQL_VARCHAR, 50, 0, false, adVarChar},
      {SQL_CHAR, 3, 0, false, adChar},
      {SQL_INTEGER, 10, 0, false, adInteger},
      {SQL_SMALLINT, 5, 0, false, adSmallInt},
      {SQL_BIGINT, 19, 0, false, adBigInt},
      {SQL_TINYINT, 3, 0, true, adUnsignedTinyInt},
      {SQL_TINYINT, 3, 0, false, adTinyInt},
      {SQL_DOUBLE, 15, 0, false, adDouble},
      {SQL_FLOAT, 53, 0, false, adDouble},
      {SQL_REAL, 24, 0, false, adSingle},
      {SQL_TYPE_TIMESTAMP, 23, 3, false, adDBTimeStamp},
      {SQL_BIT, 1, 0, false, adBoolean},
      {SQL_NUMERIC, 18, 2, false, adNumeric},
      {SQL_GUID, 36, 0, false, adGUID},
      {-150, 8000, 0, false, adVariant},  // SQL Server's sql_variant
  };
  for (const Case& c : cases) {
    // The braces build the argument in field order, and C++ rejects narrowing conversions there.
    // Changing a field type in the table or in the function's parameter can therefore stop this
    // line from compiling.
    EXPECT_EQ(AdoTypeOf({c.sql_type, c.size, c.digits, c.is_unsigned}), c.ado)
        << "SQL type " << c.sql_type << " size " << c.size;
  }
}

}  // namespace
}  // namespace qel::db::odbc
