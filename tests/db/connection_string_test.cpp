/*
 * Checks how a connection string is split into keywords and values, which error a malformed one
 * gives, and how the passwords in one are found and masked in other text. Parsing is compared as
 * ordered pairs, so the place of each keyword counts too. The masking is tried first by itself,
 * SecretsOf feeding MaskSecrets, and then through a Connection whose open fails.
 */
#include "db/connection_string.h"

#include <gtest/gtest.h>

#include "db/adodb.h"
#include "db/error.h"
#include "db/secrets.h"

namespace qel::db {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
  const char* text;
  Pairs pairs;
};

TEST(ConnectionString, ParsesAsTheClassicLibraryDoes) {
  // Keywords keep their spelling, and spaces around them and around unquoted values are dropped. A
  // repeated keyword keeps its first place but takes the later spelling and value, so
  // "a=1;A=2;b=3" gives A=2, then b=3. A doubled quote inside quotes stands for one, and "==" in a
  // keyword for one "=".
  const ParseCase cases[] = {
      {"", {}},
      {"Provider=SQLite;Data Source=/tmp/a.db",
       {{"Provider", "SQLite"}, {"Data Source", "/tmp/a.db"}}},
      {"  provider = SQLite ;  data source =  /tmp/a b.db  ;",
       {{"provider", "SQLite"}, {"data source", "/tmp/a b.db"}}},
      {"Password='a;b''c'", {{"Password", "a;b'c"}}},
      {"Password=\"x\"\"y;z\" ; User ID=me", {{"Password", "x\"y;z"}, {"User ID", "me"}}},
      {"Password=\"it's\"", {{"Password", "it's"}}},
      {"a=1;A=2;b=3", {{"A", "2"}, {"b", "3"}}},
      {";;a=1;;", {{"a", "1"}}},
      {"Key==Name=v", {{"Key=Name", "v"}}},
      {"Empty=;x=", {{"Empty", ""}, {"x", ""}}},
      {"Data Source=C:\\notes\\x.mdb", {{"Data Source", "C:\\notes\\x.mdb"}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConnectionString::Parse(c.text).pairs(), c.pairs);
  }
}

TEST(ConnectionString, LooksUpKeywordsInAnyCase) {
  const ConnectionString cs = ConnectionString::Parse("DATA SOURCE=x;Provider=SQLite");
  EXPECT_EQ(cs.Get("data source"), "x");
  EXPECT_EQ(cs.Get("PROVIDER"), "SQLite");
  // An absent keyword gives nullopt, unlike "Empty=", which is present with an empty value.
  EXPECT_EQ(cs.Get("Password"), std::nullopt);
}

TEST(ConnectionString, MalformedStringsAreErrorsThatNeverQuoteTheText) {
  const char* const cases[] = {
      "justtext",
      "Provider=SQLite;secret",
      "=value",
      "Password='unterminated secret",
      "Password=\"secret\"trailing",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      ConnectionString::Parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kBadInitString);
      EXPECT_NE(e.Description().find("Format of the initialization string"), std::string::npos);
      EXPECT_EQ(e.Description().find("secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qel::db

namespace qel::db {
namespace {

// Every password of a string, by whichever reading finds it: the classic
// rules, ODBC's braces, inside a quoted value, in a string no rule accepts.
TEST(SecretsOf, FindsThePasswordsOfEveryReading) {
  struct Case {
    const char* text;
    const char* secret;
  };
  // One string can be read in several ways. By the classic rules "PWD={S3;cr3t}" ends at the
  // semicolon, by the braces it does not, and the whole password has to be found.
  const Case cases[] = {
      {"Provider=SQLOLEDB;User ID=sa;Password=S3cr3t-Zz9", "S3cr3t-Zz9"},
      {"Provider=SQLOLEDB;Password='S3;cr''3t'", "S3;cr'3t"},
      {"DSN=x;PWD={S3;cr3t}", "S3;cr3t"},
      {"Provider='SQLOLEDB;Data Source=h;User ID=sa;Password=S3cr3t-Zz9'", "S3cr3t-Zz9"},
      {"Provider=SQLite;Data Source='x;Password=S3cr3t-Zz9'", "S3cr3t-Zz9"},
      {"DSN=x;PWD==junk=S3cr3t-Zz9", "junk=S3cr3t-Zz9"},
      {"Provider=X;Jet OLEDB:Database Password=S3cr3t-Zz9", "S3cr3t-Zz9"},
      {"Password='unterminated S3cr3t-Zz9", "unterminated S3cr3t-Zz9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> secrets = SecretsOf(c.text);
    std::string text = std::string("before ") + c.secret + " after";
    MaskSecrets(text, secrets);
    // A password found only in part would leave its remainder beside the stars and fail here.
    EXPECT_EQ(text, "before **** after");
  }
  // A password of two letters is left alone, so ordinary words in a message are not blotted out.
  std::string short_words = "a pw in a sentence";
  MaskSecrets(short_words, SecretsOf("DSN=x;PWD=pw"));
  EXPECT_EQ(short_words, "a pw in a sentence");
}

// Whatever a provider writes, an error that leaves a connection carries no
// password of its string: here the engine names the file, whose name holds it.
TEST(ConnectionOpen, MasksThePasswordInEveryErrorWhoeverWroteIt) {
  Connection conn;
  try {
    conn.Open("Provider=SQLite;Data Source=/nonexistent/S3cr3t-Zz9.db;Password=S3cr3t-Zz9");
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    // Only the matching part of the path is replaced; the folder and the extension stay readable.
    EXPECT_EQ(e.Description(), "Cannot open database \"/nonexistent/****.db\": no such file.");
  }
}

}  // namespace
}  // namespace qel::db
