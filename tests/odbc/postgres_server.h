// A PostgreSQL server of the tests' own: a fresh cluster in a temporary
// directory, reachable only through a Unix socket in that directory (no TCP
// port is opened), run as an unprivileged user, stopped and removed at the end.
// Should the test process die first, a watchdog process it started stops the
// server.
#pragma once

#include <sys/types.h>

#include <string>

namespace qel::test {

class PostgresServer {
 public:
  // Why no server can be started here ("" when one can): binaries, the ODBC
  // driver or an unprivileged user missing.
  static std::string Unavailable();

  // Starts the server; throws std::runtime_error with the logs on failure.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // An ODBC connection string for the "PostgreSQL Unicode" driver.
  std::string ConnectionString() const;
  const std::string& socket_dir() const { return dir_; }
  int port() const { return kPort; }

  // Runs `sql` with psql (not through the code under test); returns what it
  // prints, unaligned, one row a line, columns separated by '|'. Throws
  // std::runtime_error when psql reports an error.
  std::string Psql(const std::string& sql) const;

 private:
  void Stop();  // stops the server (through the watchdog) and removes the directory

  static constexpr int kPort = 5432;  // names the socket file only
  std::string bin_;
  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool drop_privileges_ = false;
  int watchdog_fd_ = -1;
  pid_t watchdog_ = -1;
};

}  // namespace qel::test
