// The T-SQL server that the TDS suites run against.
//
// A server is given either by the TDS_HOST, TDS_PORT, TDS_DB, TDS_USER and
// TDS_PASS variables (a real SQL Server of the user's) or by the file that the
// suite's fixture writes after starting the test server (QEL_TDS_ENV names
// it; tests/tds/tds_fixture.sh). With neither, QEL_REQUIRE_TDS_SERVER skips
// the test with the reason, and fails it under CI (CI=true), where the server
// must always be there.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qel::test {

struct TdsServer {
  std::string host, port, database, user, password;

  // As a user types it for SQL Server: Provider=SQLOLEDB;Data Source=host,port;...
  // with every value quoted the classic way.
  std::string AdoConnectionString() const;
  // The same server as a bare ODBC string for the FreeTDS driver.
  std::string OdbcConnectionString() const;
};

// The server given, or nullopt with the reason in `why_not`.
std::optional<TdsServer> GivenTdsServer(std::string& why_not);

// True when running under CI, where nothing may be skipped for want of a server.
bool UnderCi();

}  // namespace qel::test

// Declares `var` (a TdsServer) or skips the test; under CI a missing server is
// a failure.
#define QEL_REQUIRE_TDS_SERVER(var)                                                      \
  std::string var##_why_not;                                                             \
  const std::optional<::qel::test::TdsServer> var##_given =                              \
      ::qel::test::GivenTdsServer(var##_why_not);                                        \
  if (!var##_given) {                                                                    \
    if (::qel::test::UnderCi()) FAIL() << "no T-SQL server under CI: " << var##_why_not; \
    GTEST_SKIP() << var##_why_not;                                                       \
  }                                                                                      \
  const ::qel::test::TdsServer& var = *var##_given
