// The T-SQL server is reached as a user reaches SQL Server: through the
// classic provider string, translated for the FreeTDS driver.
#include <gtest/gtest.h>

#include "db/adodb.h"
#include "support/tds_server.h"

namespace qel {
namespace {

TEST(TdsServer, OpensWithTheProviderStringAndRunsAStatement) {
  QEL_REQUIRE_TDS_SERVER(server);
  db::Connection conn;
  conn.Open(server.AdoConnectionString());
  conn.Execute("SELECT 1");
}

}  // namespace
}  // namespace qel
