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

// Holds the suite's lock on the server's catalog of databases and logins
// while it lives. The test server refuses, or fails half-way, a change of
// that catalog that meets another one: a login created while a database is
// created or dropped finds the database's roles missing ("role ... does not
// exist"). Every test process that creates or drops a database or a login
// takes this lock for that one statement. Waits up to 120 s, then fails the
// test and goes on without it.
class ServerCatalogLock {
 public:
  ServerCatalogLock();
  ~ServerCatalogLock();
  ServerCatalogLock(const ServerCatalogLock&) = delete;
  ServerCatalogLock& operator=(const ServerCatalogLock&) = delete;

 private:
  int fd_ = -1;
};

// The server for one test. When the test's CTest properties ask for a
// database of its own (QEL_TDS_OWN_DATABASE_PROPERTIES in tests/CMakeLists.txt,
// which name the server's file in QEL_TDS_OWN_DATABASE_ENV), a fresh
// database is created at the start, named after the test and the process,
// and `database` names it; it is dropped at the end. Otherwise the database
// given is shared, and the test holds the suite's lock on it.
class TdsTestServer {
 public:
  explicit TdsTestServer(std::string& why_not);
  ~TdsTestServer();
  TdsTestServer(const TdsTestServer&) = delete;
  TdsTestServer& operator=(const TdsTestServer&) = delete;

  explicit operator bool() const { return server_.has_value(); }
  const TdsServer& operator*() const { return *server_; }

 private:
  std::optional<TdsServer> server_;
  std::string shared_database_;  // where the own one is created and dropped from
};

}  // namespace qel::test

// Declares `var` (a TdsServer) or skips the test; under CI a missing server is
// a failure.
#define QEL_REQUIRE_TDS_SERVER(var)                                                      \
  std::string var##_why_not;                                                             \
  const ::qel::test::TdsTestServer var##_given(var##_why_not);                           \
  if (!var##_given) {                                                                    \
    if (::qel::test::UnderCi()) FAIL() << "no T-SQL server under CI: " << var##_why_not; \
    GTEST_SKIP() << var##_why_not;                                                       \
  }                                                                                      \
  const ::qel::test::TdsServer& var = *var##_given
