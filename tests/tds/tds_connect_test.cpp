// The T-SQL server is reached as a user reaches SQL Server: through the
// classic provider string, translated for the FreeTDS driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "db/adodb.h"
#include "support/tds_server.h"
#include "tds_sql.h"

namespace qel {
namespace {

// What a statement run through the provider string does is seen by another
// session of the server: the row it wrote, with the login the server saw.
TEST(TdsServer, OpensWithTheProviderStringAndRunsStatementsAsItsUser) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  const std::string table = "qel_connect_probe_" + std::to_string(::getpid());
  const std::string drop = "IF OBJECT_ID('" + table + "') IS NOT NULL DROP TABLE " + table;
  sql.Exec(drop);

  db::Connection conn;
  conn.Open(server.AdoConnectionString());
  conn.Execute("CREATE TABLE " + table + " (login NVARCHAR(128), db NVARCHAR(128))");
  conn.Execute("INSERT INTO " + table + " SELECT SUSER_SNAME(), DB_NAME()");
  const auto rows = sql.Query("SELECT login, db FROM " + table);
  sql.Exec(drop);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(0), db::Value::Text(server.user));
  EXPECT_EQ(rows[0].at(1), db::Value::Text(server.database));
}

// A login of the test's own whose password holds the characters that end or
// quote a value of a connection string.
class QuotedLogin {
 public:
  static constexpr char kName[] = "qel_quoted_login";
  static constexpr char kPassword[] = "Qel;pass'word=1";

  explicit QuotedLogin(test::TdsSql& sql) : sql_(sql) { sql_.CreateLogin(kName, kPassword); }
  ~QuotedLogin() {
    try {
      sql_.DropLogin(kName);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

 private:
  test::TdsSql& sql_;
};

TEST(TdsServer, TakesAPasswordWithSemicolonQuoteAndEqualsInTheQuotedForm) {
  QEL_REQUIRE_TDS_SERVER(server);
  test::TdsSql sql(server);
  const QuotedLogin login(sql);
  test::TdsServer as_login = server;
  as_login.user = QuotedLogin::kName;
  as_login.password = QuotedLogin::kPassword;
  // Password='Qel;pass''word=1': the classic quoted form, the quote doubled.
  const std::string cs = as_login.AdoConnectionString();
  ASSERT_NE(cs.find("Password='Qel;pass''word=1'"), std::string::npos) << "the form under test";

  db::Connection conn;
  conn.Open(cs);
  conn.Execute("SELECT 1");

  // The same login with the password cut at its semicolon is refused: the
  // whole quoted value was the password.
  test::TdsServer cut = as_login;
  cut.password = "Qel";
  db::Connection refused;
  EXPECT_THROW(refused.Open(cut.AdoConnectionString()), db::Error);
}

}  // namespace
}  // namespace qel
