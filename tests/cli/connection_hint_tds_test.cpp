// The hint after a connection that could not be opened fits the error: the
// network checklist follows a server that could not be reached, never one
// that answered and refused (a wrong password, a database that does not
// exist); and a driver's message of several lines is printed line by line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_process.h"
#include "support/tds_server.h"

namespace qel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Ado(const std::string& host_port, const std::string& database, const std::string& user,
                const std::string& password) {
  return "Provider=SQLOLEDB;Data Source=" + host_port + ";Initial Catalog=" + database +
         ";User ID=" + user + ";Password='" + password + "';Connect Timeout=5";
}

TEST(TdsConnectionHint, FollowsOnlyAServerThatCouldNotBeReached) {
  QEL_REQUIRE_TDS_SERVER(server);
  const std::string here = server.host + "," + server.port;
  struct Case {
    const char* name;
    std::string cs;
    bool hint;
  };
  const std::vector<Case> cases = {
      {"a wrong password", Ado(here, server.database, server.user, "not-the-password-1"), false},
      {"a database that does not exist",
       Ado(here, "no_such_database_here", server.user, server.password), false},
      {"nothing listening", Ado(server.host + ",1", server.database, server.user, server.password),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::CliRun run = test::RunCli({"check", "-c", c.cs});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr("error: Could Not Open Connection: "));
    EXPECT_THAT(run.err, Not(HasSubstr("\\x0a")));
    if (c.hint) {
      EXPECT_THAT(run.err, HasSubstr("\n  Tried: host "));
    } else {
      EXPECT_THAT(run.err, Not(HasSubstr("Tried: host")));
    }
  }
}

}  // namespace
}  // namespace qel
