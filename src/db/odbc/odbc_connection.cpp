#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/odbc/odbc_connection_text.h"
#include "db/odbc/odbc_provider.h"
#include "db/odbc/odbc_recordset.h"
#include "db/odbc/odbc_schema.h"
#include "db/odbc/odbc_session.h"
#include "db/secrets.h"

namespace qel::db::odbc {

namespace {

class OdbcConnection final : public ConnectionImpl {
 public:
  explicit OdbcConnection(const OdbcTarget& target) : session_(std::make_shared<Session>(target)) {}
  // The run lock is given back before the session ends: a server may take a
  // moment after a disconnect to end the session and let its locks go, and
  // the next run would find the lock still held. Within a short bound: a
  // server that no longer answers lets the locks go with the session.
  ~OdbcConnection() override {
    if (run_kind_ < 0) return;
    constexpr int kReleaseSeconds = 5;
    try {
      session_->SetQueryTimeout(kReleaseSeconds);
      Execute(ReleaseRunLockBatch(run_kind_));
    } catch (const Error&) {
      // The session ends anyway, and its locks with it.
    }
  }
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  void Execute(std::string_view command_text) override {
    catalog_.clear();
    Statement st(session_);
    SQLRETURN rc = st.ExecDirect(command_text);
    if (rc == SQL_NO_DATA) return;  // a statement that touched no row
    st.Check(rc, "SQLExecDirect");
    // Results of later statements of a batch may still carry an error.
    while ((rc = SQLMoreResults(st.get())) != SQL_NO_DATA) st.Check(rc, "SQLMoreResults");
  }

  std::unique_ptr<RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                               int lock_type) override;

  // The server's own transactions: the driver stays in autocommit mode, so
  // that its cursors and statements behave as they do without one.
  void BeginTrans() override { Execute("BEGIN TRANSACTION"); }
  void CommitTrans() override { Execute("COMMIT TRANSACTION"); }
  void CommitRetaining() override { Execute("COMMIT TRANSACTION; BEGIN TRANSACTION"); }
  void RollbackTrans() override { Execute("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"); }

  std::vector<std::vector<Value>> SchemaRows(int schema, std::string_view table) override {
    return odbc::SchemaRows(session_, schema, table, catalog_);
  }

  void Cancel() override { session_->CancelStatements(); }
  void SetServerTimeout(int seconds) override { session_->SetQueryTimeout(seconds); }

  RunLock LockRun(int kind) override;
  RunLock RunInProgress() override;

 private:
  static std::string ReleaseRunLockBatch(int kind);
  int run_kind_ = -1;  // the kind this session holds the run lock for
  std::shared_ptr<Session> session_;
  CatalogMemo catalog_;
};

std::unique_ptr<RecordsetImpl> OdbcConnection::OpenRecordset(std::string_view source,
                                                             int cursor_type, int lock_type) {
  catalog_.clear();
  return std::make_unique<OdbcRecordset>(session_, source, cursor_type, lock_type);
}

// The rows of the first result of `batch` that has columns, each value as
// text ("" for NULL).
std::vector<std::vector<std::string>> TextRows(const std::shared_ptr<Session>& session,
                                               std::string_view batch) {
  Statement st(session);
  SQLRETURN rc = st.ExecDirect(batch);
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    if (rc == SQL_NO_DATA) return rows;
    st.Check(rc, "SQLExecDirect");
    SQLSMALLINT columns = 0;
    st.Check(SQLNumResultCols(st.get(), &columns), "SQLNumResultCols");
    if (columns > 0) break;
    rc = SQLMoreResults(st.get());
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(st.get(), &columns);
  while ((rc = SQLFetch(st.get())) != SQL_NO_DATA) {
    st.Check(rc, "SQLFetch");
    std::vector<std::string>& row = rows.emplace_back();
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
      char text[512];
      SQLLEN length = 0;
      st.Check(SQLGetData(st.get(), c, SQL_C_CHAR, text, sizeof text, &length), "SQLGetData");
      row.emplace_back(length == SQL_NULL_DATA ? std::string()
                                               : std::string(text, std::strlen(text)));
    }
  }
  // The rest of the batch is run to its end, its results read and dropped.
  while ((rc = SQLMoreResults(st.get())) != SQL_NO_DATA) st.Check(rc, "SQLMoreResults");
  return rows;
}

// The server's lock of one run at a time is an application lock held by the
// session, named for the database; beside it the holder takes a second one
// whose name carries its session's number and the run's kind, so that
// another session can find the holder among the sessions by testing those
// names (the server does not tell who holds a lock by name).
constexpr char kRunResource[] = "N'qel-convert-notes ' + DB_NAME()";

// Ends a batch in which a lock may have been found taken. The T-SQL test
// server keeps a warning of its own for each lock it finds taken
// (sp_getapplock's and APPLOCK_TEST's alike) until the session's next error,
// and ends every session of the server, restarting, once a session holds
// five: a session that asks for a taken lock a few times would take the
// whole server down. An error caught at once clears them. SQL Server keeps
// nothing, and the caught error does nothing there.
constexpr char kClearsLockWarnings[] =
    " BEGIN TRY RAISERROR(N'', 16, 1) END TRY BEGIN CATCH END CATCH";

RunLock NoSessionLock() {
  RunLock none;
  none.why_none = "the server offers no session lock";
  return none;
}

RunLock HolderFound(const std::shared_ptr<Session>& session) {
  RunLock held;
  held.state = RunLock::State::kHeld;
  std::string kinds;
  for (int k = 0; k < kRunKinds; ++k) kinds += (k ? ",(" : "(") + std::to_string(k) + ")";
  const auto rows = TextRows(
      session, std::string("SELECT TOP (1) k.kind, s.host_process_id, s.host_name, "
                           "CONVERT(varchar(19), s.login_time, 120) "
                           "FROM sys.dm_exec_sessions AS s CROSS JOIN (VALUES ") +
                   kinds + ") AS k(kind) WHERE s.session_id <> @@SPID AND APPLOCK_TEST('public', " +
                   kRunResource +
                   " + N' ' + CAST(s.session_id AS nvarchar(12)) + N' ' + "
                   "CAST(k.kind AS nvarchar(12)), 'Exclusive', 'Session') = 0;" +
                   kClearsLockWarnings);
  if (!rows.empty() && rows[0].size() == 4) {
    held.holder.kind = std::atoi(rows[0][0].c_str());
    held.holder.process = std::atoll(rows[0][1].c_str());
    held.holder.host = rows[0][2];
    while (!held.holder.host.empty() && held.holder.host.back() == ' ') held.holder.host.pop_back();
    if (!rows[0][3].empty()) held.holder.since = rows[0][3] + " (the server's clock)";
  }
  return held;
}

}  // namespace

RunLock OdbcConnection::LockRun(int kind) {
  if (!session_->sql_server()) return NoSessionLock();
  const std::string resource = kRunResource;
  // sp_getapplock: 0 or 1 granted; below 0 not granted (SQL Server's -1 for
  // a timeout; the test server's -999).
  const auto rows = TextRows(
      session_,
      "SET NOCOUNT ON; DECLARE @run nvarchar(255) = " + resource +
          "; DECLARE @me nvarchar(255) = @run + N' ' + CAST(@@SPID AS nvarchar(12)) + N' " +
          std::to_string(kind) +
          "'; DECLARE @r int; EXEC @r = sp_getapplock @Resource = @run, @LockMode = "
          "'Exclusive', @LockOwner = 'Session', @LockTimeout = 0; IF @r >= 0 EXEC sp_getapplock "
          "@Resource = @me, @LockMode = 'Exclusive', @LockOwner = 'Session', @LockTimeout = 0; "
          "IF @r < 0" +
          kClearsLockWarnings + "; SELECT @r");
  if (rows.empty() || rows[0].empty()) {
    throw Error(errc::kInternal, "The server did not answer the request for the run lock.");
  }
  if (std::atoi(rows[0][0].c_str()) >= 0) {
    if (run_kind_ >= 0 && run_kind_ != kind) {
      // Taken again for another kind: the first take, its name with it, is
      // given back (the server counts the takes of a session).
      Execute(ReleaseRunLockBatch(run_kind_));
    }
    run_kind_ = kind;
    RunLock taken;
    taken.state = RunLock::State::kTaken;
    return taken;
  }
  return HolderFound(session_);
}

std::string OdbcConnection::ReleaseRunLockBatch(int kind) {
  const std::string resource = kRunResource;
  return "SET NOCOUNT ON; DECLARE @me nvarchar(255) = " + resource +
         " + N' ' + CAST(@@SPID AS nvarchar(12)) + N' " + std::to_string(kind) +
         "'; EXEC sp_releaseapplock @Resource = @me, @LockOwner = 'Session'; DECLARE @run "
         "nvarchar(255) = " +
         resource + "; EXEC sp_releaseapplock @Resource = @run, @LockOwner = 'Session'";
}

RunLock OdbcConnection::RunInProgress() {
  if (!session_->sql_server()) return NoSessionLock();
  const auto rows =
      TextRows(session_, "SELECT APPLOCK_TEST('public', " + std::string(kRunResource) +
                             ", 'Exclusive', 'Session');" + kClearsLockWarnings);
  if (!rows.empty() && !rows[0].empty() && rows[0][0] == "0") {
    // Not grantable: held, by another session or by this one.
    RunLock held = HolderFound(session_);
    return held;
  }
  RunLock free;
  free.state = RunLock::State::kTaken;
  return free;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kBrowserFailure = -2147467259;  // as the driver's own failures

// Closes a socket at the end of a scope.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// The TCP port of `instance` from a SQL Server Browser reply (0x05, a 16-bit
// length, then "ServerName;..;InstanceName;..;...;tcp;PORT;..;;"), or 0.
int PortInReply(std::string_view reply, std::string_view instance) {
  if (reply.size() < 3 || reply[0] != '\x05') return 0;
  reply.remove_prefix(3);
  // One block of key;value pairs per instance, each ending in ";;".
  while (!reply.empty()) {
    const std::size_t end = reply.find(";;");
    const std::string_view block = reply.substr(0, end);
    std::string_view name, tcp;
    for (std::string_view rest = block; !rest.empty();) {
      const std::size_t k = rest.find(';');
      const std::string_view key = rest.substr(0, k);
      if (k == std::string_view::npos) break;
      rest.remove_prefix(k + 1);
      const std::size_t v = rest.find(';');
      const std::string_view value = rest.substr(0, v);
      rest = v == std::string_view::npos ? std::string_view() : rest.substr(v + 1);
      if (EqualsNoCase(key, "InstanceName")) name = value;
      if (EqualsNoCase(key, "tcp")) tcp = value;
    }
    int port = 0;
    if (EqualsNoCase(name, instance) &&
        std::from_chars(tcp.data(), tcp.data() + tcp.size(), port).ec == std::errc() && port > 0 &&
        port <= 65535) {
      return port;
    }
    if (end == std::string_view::npos) break;
    reply.remove_prefix(end + 2);
  }
  return 0;
}

// Asks the SQL Server Browser service on `where.host` (UDP port 1434) for the
// TCP port of the instance, asking again each second until `deadline`.
// FreeTDS's own lookup asks 16 times a second apart whatever the login
// timeout, so the provider looks the port up itself. The socket is connected,
// so that a host that refuses the datagram ends the wait at once.
int AskBrowser(const NamedInstance& where, Clock::time_point deadline, long seconds) {
  const std::string host = ShownName(where.host, "the host given");
  const std::string instance = ShownName(where.name, "the instance given");
  const std::string check =
      " Check that the SQL Server Browser service runs on the server and that no firewall "
      "blocks UDP port 1434, that the instance name is right and TCP/IP is enabled for it; or "
      "give the port: " +
      host + ",PORT.";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(where.host.c_str(), "1434", &hints, &found); rc != 0) {
    throw Error(kBrowserFailure, "The host " + host + " of instance " + instance +
                                     " cannot be found: " + gai_strerror(rc) + ".");
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  std::string request(1, '\x04');
  request += where.name;
  request.push_back('\0');
  int refused = 0;  // the error that a host sent back instead of a reply
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    Socket s{socket(a->ai_family, a->ai_socktype, a->ai_protocol)};
    if (s.fd < 0 || connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) continue;
    while (Clock::now() < deadline) {
      if (send(s.fd, request.data(), request.size(), 0) < 0) break;
      const auto next = std::min(deadline, Clock::now() + std::chrono::seconds(1));
      bool again = false;
      while (!again) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{s.fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char reply[4096];
        const ssize_t n = recv(s.fd, reply, sizeof reply, 0);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          refused = errno;
          break;
        }
        if (n <= 0) continue;
        if (const int port =
                PortInReply(std::string_view(reply, static_cast<std::size_t>(n)), where.name)) {
          return port;
        }
        again = true;  // a reply without the instance: ask once more
      }
      if (refused) break;
    }
    if (Clock::now() >= deadline) break;
  }
  if (refused) {
    throw Error(kBrowserFailure, "No SQL Server Browser service answers on " + host +
                                     " (UDP port 1434: " + std::strerror(refused) +
                                     "), so the port of instance " + instance + " is not known." +
                                     check);
  }
  throw Error(kBrowserFailure, "The SQL Server Browser service on " + host +
                                   " (UDP port 1434) gave no port for instance " + instance +
                                   " within " + std::to_string(seconds) + " s (Connect Timeout)." +
                                   check);
}

// FreeTDS with a named instance: its port first, within the connection's
// time, and the rest of that time for the driver.
OdbcTarget WithInstancePort(const ConnectionString& cs, const SqlServerDriver& driver,
                            OdbcTarget target) {
  const long seconds = target.login_timeout.value_or(kDefaultConnectTimeout);
  if (!target.instance_to_look_up || seconds == 0) return target;  // 0: no limit, FreeTDS's way
  const Clock::time_point start = Clock::now();
  int port = 0;
  try {
    port = AskBrowser(*target.instance_to_look_up, start + std::chrono::seconds(seconds), seconds);
  } catch (const Error& e) {
    std::string description = e.Description();
    MaskSecrets(description, target.secrets);
    throw Error(e.Number(), std::move(description));
  }
  OdbcTarget t = TranslateAdoToOdbc(cs, driver, port);
  const auto spent_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  t.login_timeout = std::max<long>(1, seconds - static_cast<long>((spent_ms + 999) / 1000));
  return t;
}

}  // namespace

// When no environment can be allocated the list is empty, just as when no driver is registered,
// and OpenOdbcProvider then reports a missing driver.
std::vector<std::string> InstalledDrivers() {
  std::vector<std::string> out;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return out;
  // The version has to be declared before the environment is used further; the driver manager
  // otherwise answers with a sequence error and no driver would be listed.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  std::vector<SQLWCHAR> name(512), attrs(2048);
  SQLSMALLINT name_len = 0, attrs_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDriversW(env, direction, name.data(),
                                   static_cast<SQLSMALLINT>(name.size()), &name_len, attrs.data(),
                                   static_cast<SQLSMALLINT>(attrs.size()), &attrs_len))) {
    direction = SQL_FETCH_NEXT;
    // The driver manager reports the full length even of a name it had to cut, so the length is
    // capped at the 511 characters that fit beside the terminator.
    out.push_back(Narrow(name.data(), std::min<std::size_t>(name_len, name.size() - 1)));
  }
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return out;
}

std::unique_ptr<ConnectionImpl> OpenOdbcText(std::string_view text, std::string_view user,
                                             std::string_view password) {
  const std::optional<OdbcTarget> target = PassThroughTarget(text, user, password);
  if (!target) return nullptr;
  return std::make_unique<OdbcConnection>(*target);
}

std::unique_ptr<ConnectionImpl> OpenOdbcProvider(const ConnectionString& cs) {
  const std::optional<std::string> provider = cs.Get("Provider");
  if (provider && IsSqlServerProvider(*provider)) {
    const std::optional<SqlServerDriver> driver = ChooseSqlServerDriver(InstalledDrivers());
    if (!driver) {
      throw Error(errc::kProviderNotFound,
                  "No ODBC driver for SQL Server is registered with the driver manager: install "
                  "FreeTDS (Debian package tdsodbc) or ODBC Driver 18 for SQL Server.");
    }
    return std::make_unique<OdbcConnection>(
        WithInstancePort(cs, *driver, TranslateAdoToOdbc(cs, *driver)));
  }
  return nullptr;
}

}  // namespace qel::db::odbc
