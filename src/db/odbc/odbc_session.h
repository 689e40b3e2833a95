// Internals of the ODBC provider: handles, the facts of the connected driver,
// diagnostics turned into db::Error, and UTF-8 <-> UTF-16 for the wide API.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/odbc/odbc_connection_text.h"

namespace qel::db::odbc {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager's SQLWCHAR is UTF-16");

std::u16string Wide(std::string_view utf8);
// UTF-16 units to UTF-8; a surrogate without its partner becomes its own
// three-byte sequence.
std::string Narrow(const SQLWCHAR* units, std::size_t count);
inline SQLWCHAR* Sql(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

// Every diagnostic record of `handle`, in order, as one db::Error: the native
// error of the first record (or a generic number when it has none), and the
// messages one a line, each one that does not name its writer prefixed with
// "[driver]". `secrets` are masked wherever they appear.
Error DiagnosticError(SQLSMALLINT handle_type, SQLHANDLE handle, SQLRETURN rc,
                      std::string_view driver, const std::vector<std::string>& secrets,
                      std::string_view call);

// One open connection and what its driver offers.
class Session {
 public:
  // Connects; throws db::Error with the driver's words.
  explicit Session(const OdbcTarget& target);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SQLHDBC dbc() const { return dbc_; }
  const std::string& driver() const { return driver_; }

  [[noreturn]] void Fail(SQLSMALLINT handle_type, SQLHANDLE handle, SQLRETURN rc,
                         std::string_view call) const;
  // SQL_SUCCESS and SQL_SUCCESS_WITH_INFO pass; anything else throws.
  void Check(SQLSMALLINT handle_type, SQLHANDLE handle, SQLRETURN rc, std::string_view call) const {
    if (!SQL_SUCCEEDED(rc)) Fail(handle_type, handle, rc, call);
  }

  // SQLGetData may read the long columns of a row in any order.
  bool any_order() const { return any_order_; }
  // The server names itself SQL Server (T-SQL, its system procedures).
  bool sql_server() const { return sql_server_; }
  // The driver must know a long value's length before its first piece.
  bool length_first() const { return length_first_; }
  // `name` quoted as an identifier of this server.
  std::string QuoteName(std::string_view name) const;

  // SQLCancel on every statement handle of the session, from any thread:
  // the one at work fails with the driver's "operation canceled".
  void CancelStatements();
  // SQL_ATTR_QUERY_TIMEOUT (seconds, 0: none) on every statement handle of
  // the session, now and as they are made.
  void SetQueryTimeout(int seconds);
  // Statement handles tell the session of their life, for CancelStatements.
  void Track(SQLHSTMT h);
  void Untrack(SQLHSTMT h);

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  std::string driver_;
  std::vector<std::string> secrets_;
  bool any_order_ = false;
  bool length_first_ = false;
  bool sql_server_ = false;
  std::string quote_;
  std::mutex statements_mutex_;
  std::vector<SQLHSTMT> statements_;
  std::atomic<int> query_timeout_{0};
};

// A statement handle of a session; freed with it.
class Statement {
 public:
  explicit Statement(std::shared_ptr<Session> session);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  SQLHSTMT get() const { return h_; }
  Session& session() const { return *session_; }
  void Check(SQLRETURN rc, std::string_view call) const {
    session_->Check(SQL_HANDLE_STMT, h_, rc, call);
  }
  [[noreturn]] void Fail(SQLRETURN rc, std::string_view call) const {
    session_->Fail(SQL_HANDLE_STMT, h_, rc, call);
  }
  // Runs `sql` at once.
  SQLRETURN ExecDirect(std::string_view sql);

 private:
  std::shared_ptr<Session> session_;
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

}  // namespace qel::db::odbc
