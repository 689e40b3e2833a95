#include "db/connection_string.h"

#include <gtest/gtest.h>

#include "db/error.h"

namespace qel::db {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ParseCase {
  const char* text;
  Pairs pairs;
};

TEST(ConnectionString, ParsesAsTheClassicLibraryDoes) {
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
