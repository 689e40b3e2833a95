// Connection strings on their way to an ODBC driver.
//
// Three forms are served through ODBC:
//  - the SQL Server providers (Provider=SQLOLEDB, SQLNCLI.., MSOLEDBSQL..): their
//    keywords are translated into those of the chosen SQL Server driver, and
//    keywords without a meaning there are dropped;
//  - Provider=MSDASQL with DSN= or Driver= (or Extended Properties holding such
//    a string), and
//  - a bare ODBC string (DSN=... or Driver={...};...): both are read by ODBC's
//    rules and go to the driver manager with the same pairs, the classic
//    library's User ID, Password, Data Source and Initial Catalog renamed to
//    UID, PWD, DSN and DATABASE.
//
// Every value is written anew, in a form that both readers of the string,
// unixODBC's driver manager (which chooses the library to load) and the driver,
// read as that same single value, so that no value can add or change a keyword
// or the library loaded; a value that cannot be carried so is refused (the
// rules are stated in the source). Nothing here talks to a driver manager, and
// no error message quotes a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_string.h"

namespace qel::db::odbc {

// How a driver reads a value in braces.
enum class BraceRule {
  kOdbc,      // "{...}" up to a lone '}', with "}}" standing for '}'
  kFreeTds,   // "{...}" read raw up to the first '}' that ends the string or precedes ';'
  kPlain,     // not known: "{...}" only around a value without '}'
  kBareOnly,  // the driver manager writes the string anew (FileDSN): no braces at all
};

// A SQL Server driver registered with the driver manager.
struct SqlServerDriver {
  std::string name;  // as registered, e.g. "FreeTDS", "ODBC Driver 18 for SQL Server"
  bool is_freetds = false;
  int version = 0;  // 17 or 18 for the vendor's driver, 0 for FreeTDS
  BraceRule braces() const { return is_freetds ? BraceRule::kFreeTds : BraceRule::kOdbc; }
};

// A SQL Server instance whose TCP port the SQL Server Browser service gives.
struct NamedInstance {
  std::string host;
  std::string name;
};

// Seconds that a SQL Server connection may take when the string gives no
// Connect Timeout: the classic library's default.
inline constexpr long kDefaultConnectTimeout = 15;

// Everything needed for SQLDriverConnect.
struct OdbcTarget {
  std::string connection_string;
  std::optional<long> login_timeout;  // seconds, for SQL_ATTR_LOGIN_TIMEOUT
  std::string driver;                 // the Driver keyword's value, when there is one
  std::string dsn;                    // the DSN keyword's value, when there is one
  std::vector<std::string> secrets;   // values that no message may contain
  // Said after the driver's words when it cannot reach the server: what was
  // tried and what to check.
  std::string unreachable_hint;
  // For FreeTDS, whose own lookup of an instance's port ignores the login
  // timeout: the instance to look up before connecting (see
  // TranslateAdoToOdbc's `instance_port`).
  std::optional<NamedInstance> instance_to_look_up;
};

bool IsSqlServerProvider(std::string_view provider);
bool IsMsdasqlProvider(std::string_view provider);

// The vendor's driver (18, then 17) when registered, else FreeTDS; nullopt
// when none of them is. Names compare case-insensitively.
std::optional<SqlServerDriver> ChooseSqlServerDriver(const std::vector<std::string>& installed);

// Translates a connection string of a SQL Server provider. Throws db::Error
// (errc::kBadInitString) for a value that is not understood or that the driver
// cannot be given safely. Without Connect Timeout the login timeout is
// kDefaultConnectTimeout. For FreeTDS and a server named host\instance
// without a port, `instance_port` is the instance's port, as the SQL Server
// Browser service gave it; without it the target names the instance to look
// up.
OdbcTarget TranslateAdoToOdbc(const ConnectionString& cs, const SqlServerDriver& driver,
                              std::optional<int> instance_port = std::nullopt);

// The host or instance name as a message may show it: itself when it is a
// plain name, else a description.
std::string ShownName(std::string_view name, std::string_view otherwise);

// "keyword=value" as the driver reads it: the value bare when it can stand so,
// else in braces. Throws db::Error naming `keyword` when `rule` cannot carry it.
std::string OdbcPair(std::string_view keyword, std::string_view value, BraceRule rule);

// One keyword=value pair of an ODBC-form string.
struct OdbcAttribute {
  std::string keyword;
  std::string value;  // unquoted
};

// Splits `text` by ODBC's rules, where a value in braces may hold ';' ("}}"
// standing for '}'), also accepting the classic library's quoted values.
// Throws db::Error(errc::kBadInitString), naming the position, for text that
// does not follow these rules or that the classic rules would read otherwise
// ("==" after a keyword).
std::vector<OdbcAttribute> ParseOdbcAttributes(std::string_view text);

// When `text` is a bare ODBC string or names Provider=MSDASQL, by ODBC's rules
// or by the classic ones: the string for the driver manager, `user` and
// `password` (when not empty) taking the place of UID and PWD. nullopt for any
// other text. Throws db::Error when ODBC's rules refuse the text, when the two
// readings disagree on whether it is an ODBC string, for an MSDASQL string
// that names no data source or driver, and for a value the driver cannot be
// given.
std::optional<OdbcTarget> PassThroughTarget(std::string_view text, std::string_view user,
                                            std::string_view password);

}  // namespace qel::db::odbc
