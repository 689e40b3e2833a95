/*
 * Opens an ODBC connection, learns the few driver traits that the recordsets depend on, and turns
 * ODBC failures into Error objects with secrets masked. A Session owns the environment and
 * connection handles, and each Statement shares ownership of its Session, so the connection
 * outlives its statements. Statements register their handles with the Session, which lets it
 * cancel them or change their timeout under one mutex. Diagnostics belong to a handle, so they are
 * read before that handle is freed or used again.
 */
#include "db/odbc/odbc_session.h"

#include <algorithm>

#include "db/connection_string.h"
#include "db/secrets.h"
#include "db/utf16.h"

namespace qel::db::odbc {

namespace {

// The number of a failure whose driver gave none (the generic failure of
// the classic library, E_FAIL).
constexpr std::int64_t kGenericFailure = -2147467259;
// Bounds the reading of diagnostic records, so that the loops end even with a driver that never
// reports the last one.
constexpr int kMaxRecords = 64;

// Reads a text property of the connection, or an empty string when the driver does not answer.
std::string InfoString(SQLHDBC dbc, SQLUSMALLINT what) {
  std::vector<SQLWCHAR> buf(256);
  SQLSMALLINT len = 0;
  const SQLRETURN rc = SQLGetInfoW(dbc, what, buf.data(),
                                   static_cast<SQLSMALLINT>(buf.size() * sizeof(SQLWCHAR)), &len);
  if (!SQL_SUCCEEDED(rc)) return {};
  // SQLGetInfoW counts bytes, so a length of 20 means 10 units. For a text that did not fit, it
  // reports the full length, hence the cap at what the buffer holds besides its terminator.
  const std::size_t units = std::min<std::size_t>(len / sizeof(SQLWCHAR), buf.size() - 1);
  return Narrow(buf.data(), units);
}

// The driver that a data source name uses, as registered; "" when unknown.
std::string DriverOfDsn(SQLHENV env, std::string_view dsn) {
  // Unlike SQLGetInfoW, SQLDataSourcesW takes and returns its lengths in characters, so nothing is
  // divided here.
  std::vector<SQLWCHAR> name(SQL_MAX_DSN_LENGTH + 1), desc(512);
  SQLSMALLINT name_len = 0, desc_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(
      SQLDataSourcesW(env, direction, name.data(), static_cast<SQLSMALLINT>(name.size()), &name_len,
                      desc.data(), static_cast<SQLSMALLINT>(desc.size()), &desc_len))) {
    direction = SQL_FETCH_NEXT;
    const std::size_t n = std::min<std::size_t>(name_len, name.size() - 1);
    if (EqualsNoCase(Narrow(name.data(), n), dsn)) {
      return Narrow(desc.data(), std::min<std::size_t>(desc_len, desc.size() - 1));
    }
  }
  return {};
}

}  // namespace

// Goes through UTF-16LE bytes, which come two to a unit, so no half unit is left over and Finish
// is not needed.
std::u16string Wide(std::string_view utf8) {
  const std::string le = Utf8ToUtf16Le(utf8);
  std::u16string out;
  Utf16LeUnits units;
  units.Append(reinterpret_cast<const unsigned char*>(le.data()), le.size(), out);
  return out;
}

std::string Narrow(const SQLWCHAR* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = units[i];
    // Joins a surrogate pair into one code point: D83D DE00 gives 10000 + F400 + 200 = 1F600, all
    // in hexadecimal. The check of i + 1 keeps a high surrogate at the very end from reading past
    // count; a surrogate without its partner is passed on as it is.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00), out);
      ++i;
    } else {
      AppendUtf8(u, out);
    }
  }
  return out;
}

namespace {

// True when a diagnostic record of `dbc` says that the server was not reached
// or did not answer in time: SQLSTATE 08001, 08S01 or HYT00.
bool CouldNotReach(SQLHDBC dbc) {
  bool unreachable = false;
  for (SQLSMALLINT rec = 1; rec <= kMaxRecords; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    // The message text is not used, so a tiny buffer will do: a truncated message still counts as
    // success.
    SQLWCHAR msg[8];
    SQLSMALLINT len = 0;
    const SQLRETURN r = SQLGetDiagRecW(SQL_HANDLE_DBC, dbc, rec, state, &native, msg, 8, &len);
    if (!SQL_SUCCEEDED(r)) break;
    // An error of the server's own (a refused login, a database that does
    // not exist: SQL Server's 18456, 4060, ...) says it was reached: the
    // driver's own numbers lie from 20000 to 20999 (FreeTDS), or are 0.
    if (native != 0 && (native < 20000 || native > 20999)) return false;
    const std::string s = Narrow(state, 5);
    if (s == "08001" || s == "08S01" || s == "HYT00") unreachable = true;
  }
  return unreachable;
}

}  // namespace

// Builds one Error from all diagnostic records of the handle: the number comes from the first
// record, and the texts are joined by line breaks. Call it before the handle is freed or used for
// another ODBC call, which would discard the records.
Error DiagnosticError(SQLSMALLINT handle_type, SQLHANDLE handle, SQLRETURN rc,
                      std::string_view driver, const std::vector<std::string>& secrets,
                      std::string_view call) {
  std::int64_t number = 0;
  std::string description;
  for (SQLSMALLINT rec = 1; rec <= kMaxRecords; ++rec) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> msg(1024);
    SQLSMALLINT len = 0;
    SQLRETURN r = SQLGetDiagRecW(handle_type, handle, rec, state, &native, msg.data(),
                                 static_cast<SQLSMALLINT>(msg.size()), &len);
    // The length leaves out the terminator, so a message of 1500 characters needs 1501 units.
    // Asking for the same record number again reads it whole, since reading does not consume
    // records.
    if (r == SQL_SUCCESS_WITH_INFO && static_cast<std::size_t>(len) >= msg.size()) {
      msg.resize(static_cast<std::size_t>(len) + 1);
      r = SQLGetDiagRecW(handle_type, handle, rec, state, &native, msg.data(),
                         static_cast<SQLSMALLINT>(msg.size()), &len);
    }
    if (!SQL_SUCCEEDED(r)) break;
    std::string text = Narrow(msg.data(), std::min<std::size_t>(len, msg.size() - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (rec == 1) number = native;
    if (!description.empty()) description += '\n';
    // Messages that already begin with a bracketed origin are left alone; others get the driver's
    // name in that form.
    if (text.empty() || text.front() != '[') description += "[" + std::string(driver) + "]";
    description += text;
  }
  if (description.empty()) {
    description = "[" + std::string(driver) + "]" + std::string(call) +
                  " failed without saying why (return code " + std::to_string(rc) + ").";
  }
  if (number == 0) number = kGenericFailure;
  // Done last, over the joined text, so that it also covers the driver's name and every record.
  MaskSecrets(description, secrets);
  return Error(number, std::move(description));
}

Session::Session(const OdbcTarget& target) {
  secrets_ = target.secrets;
  // The whole connection string counts as a secret too, in case a driver quotes it in a message.
  secrets_.push_back(target.connection_string);
  driver_ = target.driver;

  // The driver manager takes the string's length as a 16-bit count.
  std::u16string text = Wide(target.connection_string);
  constexpr std::size_t kLongestString = 32767;
  if (text.size() > kLongestString) {
    throw Error(errc::kBadInitString,
                "The connection string is too long for the ODBC driver manager: " +
                    std::to_string(text.size()) + " characters, of at most " +
                    std::to_string(kLongestString) + ".");
  }

  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
    env_ = SQL_NULL_HENV;
    throw Error(errc::kInternal, "The ODBC driver manager could not be started.");
  }
  // ODBC requires the version to be declared before a connection handle is allocated from the
  // environment.
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  // The name shown in messages is the target's driver, else the one registered for the data
  // source, else the data source's own name, else plain ODBC.
  if (driver_.empty() && !target.dsn.empty()) {
    driver_ = DriverOfDsn(env_, target.dsn);
    if (driver_.empty()) driver_ = "DSN " + target.dsn;
  }
  if (driver_.empty()) driver_ = "ODBC";
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  if (!SQL_SUCCEEDED(rc)) {
    // A constructor that throws does not run its destructor, so the handles are freed by hand on
    // each failure path, after the diagnostics have been read from them.
    const Error e = DiagnosticError(SQL_HANDLE_ENV, env_, rc, driver_, secrets_, "SQLAllocHandle");
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw e;
  }
  // Has to be set before connecting, since it governs the login itself.
  if (target.login_timeout) {
    // A driver without a login timeout keeps its own; that is no failure.
    SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(*target.login_timeout)), 0);
  }
  std::vector<SQLWCHAR> out(1024);
  SQLSMALLINT out_len = 0;
  rc =
      SQLDriverConnectW(dbc_, nullptr, Sql(text), static_cast<SQLSMALLINT>(text.size()), out.data(),
                        static_cast<SQLSMALLINT>(out.size()), &out_len, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    Error e = DiagnosticError(SQL_HANDLE_DBC, dbc_, rc, driver_, secrets_, "SQLDriverConnect");
    // The hint is added only when no server answered; a refused login would make it misleading. It
    // joins the text after DiagnosticError has masked it, so the whole is masked once more.
    if (!target.unreachable_hint.empty() && CouldNotReach(dbc_)) {
      std::string description = e.Description() + "\n" + target.unreachable_hint;
      MaskSecrets(description, secrets_);
      e = Error(e.Number(), std::move(description));
    }
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw e;
  }
  connected_ = true;

  SQLUINTEGER getdata = 0;
  if (SQL_SUCCEEDED(SQLGetInfoW(dbc_, SQL_GETDATA_EXTENSIONS, &getdata, sizeof getdata, nullptr))) {
    any_order_ = (getdata & SQL_GD_ANY_ORDER) != 0;
  }
  // Drivers for SQL Server take long data of unknown length (the protocol
  // streams it), whatever SQL_NEED_LONG_DATA_LEN says: FreeTDS answers "Y"
  // without needing it.
  sql_server_ = InfoString(dbc_, SQL_DBMS_NAME).find("SQL Server") != std::string::npos;
  // When set, AppendChunk does not stream: the row waits for Update, which binds the long values
  // whole, with their lengths known.
  length_first_ = !sql_server_ && InfoString(dbc_, SQL_NEED_LONG_DATA_LEN) == "Y";
  quote_ = InfoString(dbc_, SQL_IDENTIFIER_QUOTE_CHAR);
  // A blank is how ODBC says that the driver has no identifier quotes; QuoteName then returns
  // names as they are.
  if (quote_ == " ") quote_.clear();
}

// ODBC demands this order: disconnect, then free the connection, then the environment it came
// from.
Session::~Session() {
  if (connected_) SQLDisconnect(dbc_);
  if (dbc_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

void Session::Fail(SQLSMALLINT handle_type, SQLHANDLE handle, SQLRETURN rc,
                   std::string_view call) const {
  // Always throws. The number stays the driver's even when the timeout explanation is added; a
  // timeout of 0 means none was set, so no wait is named.
  const Error e = DiagnosticError(handle_type, handle, rc, driver_, secrets_, call);
  // A request that timed out (HYT00, HYT01) says which wait ran out.
  SQLWCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  const int timeout = query_timeout_;
  if (timeout > 0 && handle != SQL_NULL_HANDLE &&
      SQL_SUCCEEDED(SQLGetDiagRecW(handle_type, handle, 1, state, &native, nullptr, 0, &length)) &&
      (Narrow(state, 5) == "HYT00" || Narrow(state, 5) == "HYT01")) {
    throw Error(e.Number(), e.Description() + "\nThe server did not answer for " +
                                std::to_string(timeout) +
                                " s (the server timeout): the link to it may be stalled or "
                                "down, or the server is stuck.");
  }
  throw e;
}

// Doubles the closing quote inside the name so that it cannot end the identifier early: on SQL
// Server a]b becomes [a]]b]. An opening bracket needs no doubling.
std::string Session::QuoteName(std::string_view name) const {
  std::string open = quote_, close = quote_;
  if (sql_server_) open = "[", close = "]";  // whatever QUOTED_IDENTIFIER is set to
  if (open.empty()) return std::string(name);
  std::string out = open;
  for (char c : name) {
    out.push_back(c);
    if (std::string_view(&c, 1) == close) out.push_back(c);
  }
  return out + close;
}

// May be called while another thread is waiting in a statement. The lock is held throughout the
// loop, and a Statement must pass through Untrack before freeing its handle, so no handle is freed
// while it is being cancelled.
void Session::CancelStatements() {
  std::lock_guard<std::mutex> lock(statements_mutex_);
  for (SQLHSTMT h : statements_) SQLCancel(h);
}

// Applies to open statements at once and, through Track, to later ones. Storing the value under
// the lock means that a statement registering at the same moment cannot miss it. Zero is sent too,
// as it lifts a limit set earlier.
void Session::SetQueryTimeout(int seconds) {
  std::lock_guard<std::mutex> lock(statements_mutex_);
  query_timeout_ = seconds;
  for (SQLHSTMT h : statements_) {
    SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
  }
}

void Session::Track(SQLHSTMT h) {
  std::lock_guard<std::mutex> lock(statements_mutex_);
  statements_.push_back(h);
  // A new handle starts without a limit, so zero needs no call.
  if (query_timeout_ > 0) {
    SQLSetStmtAttr(h, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(query_timeout_)), 0);
  }
}

void Session::Untrack(SQLHSTMT h) {
  std::lock_guard<std::mutex> lock(statements_mutex_);
  std::erase(statements_, h);
}

Statement::Statement(std::shared_ptr<Session> session) : session_(std::move(session)) {
  const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, session_->dbc(), &h_);
  if (!SQL_SUCCEEDED(rc)) {
    h_ = SQL_NULL_HSTMT;
    // No statement handle exists to ask, so the reason is read from the connection.
    session_->Fail(SQL_HANDLE_DBC, session_->dbc(), rc, "SQLAllocHandle");
  }
  session_->Track(h_);
}

Statement::~Statement() {
  if (h_ == SQL_NULL_HSTMT) return;
  session_->Untrack(h_);  // not cancelled once freeing has begun
  SQLFreeHandle(SQL_HANDLE_STMT, h_);
}

// Returns the raw code, which the caller must check. The length goes along in UTF-16 units, so the
// driver need not look for a terminator.
SQLRETURN Statement::ExecDirect(std::string_view sql) {
  std::u16string text = Wide(sql);
  return SQLExecDirectW(h_, Sql(text), static_cast<SQLINTEGER>(text.size()));
}

}  // namespace qel::db::odbc
