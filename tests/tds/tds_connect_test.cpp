// The T-SQL server is reached as a user reaches SQL Server: through the
// classic provider string, translated for the FreeTDS driver.
#include <gtest/gtest.h>

#include "db/adodb.h"
#include "support/tds_server.h"
#include "tds_sql.h"

namespace qel {
namespace {

TEST(TdsServer, OpensWithTheProviderStringAndRunsAStatement) {
  QEL_REQUIRE_TDS_SERVER(server);
  db::Connection conn;
  conn.Open(server.AdoConnectionString());
  conn.Execute("SELECT 1");
}

// A login of the test's own whose password holds the characters that end or
// quote a value of a connection string.
class QuotedLogin {
 public:
  static constexpr char kName[] = "qel_quoted_login";
  static constexpr char kPassword[] = "Qel;pass'word=1";

  explicit QuotedLogin(test::TdsSql& sql) : sql_(sql) {
    Drop();
    sql_.Exec(std::string("CREATE LOGIN ") + kName + " WITH PASSWORD = 'Qel;pass''word=1'");
    sql_.Exec(std::string("CREATE USER ") + kName + " FOR LOGIN " + kName);
  }
  ~QuotedLogin() { Drop(); }

 private:
  void Drop() {
    sql_.Exec(std::string("IF EXISTS (SELECT 1 FROM sys.database_principals WHERE name = '") +
              kName + "') DROP USER " + kName);
    sql_.Exec(std::string("IF EXISTS (SELECT 1 FROM sys.server_principals WHERE name = '") + kName +
              "') DROP LOGIN " + kName);
  }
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
}

}  // namespace
}  // namespace qel
