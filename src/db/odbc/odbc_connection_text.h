// Connection strings on their way to an ODBC driver.
//
// Three forms are served through ODBC:
//  - the SQL Server providers (Provider=SQLOLEDB, SQLNCLI.., MSOLEDBSQL..): their
//    keywords are translated into those of the chosen SQL Server driver, and
//    keywords without a meaning there are dropped;
//  - Provider=MSDASQL with DSN= or Driver= (or Extended Properties holding such
//    a string), and
//  - a bare ODBC string (DSN=... or Driver={...};...): both go to the driver
//    manager as written, with the classic library's User ID, Password, Data
//    Source and Initial Catalog renamed to UID, PWD, DSN and DATABASE.
//
// Every value that this code writes itself is quoted for the driver that will
// read it, so that no value can add or change a keyword. Nothing here talks to
// a driver manager, and no error message quotes a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_string.h"

namespace qel::db::odbc {

// How a driver reads a value in braces.
enum class BraceRule {
  kOdbc,     // "{...}" up to a lone '}', with "}}" standing for '}'
  kFreeTds,  // "{...}" read raw up to the first '}' that ends the string or precedes ';'
};

// A SQL Server driver registered with the driver manager.
struct SqlServerDriver {
  std::string name;  // as registered, e.g. "FreeTDS", "ODBC Driver 18 for SQL Server"
  bool is_freetds = false;
  int version = 0;  // 17 or 18 for the vendor's driver, 0 for FreeTDS
  BraceRule braces() const { return is_freetds ? BraceRule::kFreeTds : BraceRule::kOdbc; }
};

// Everything needed for SQLDriverConnect.
struct OdbcTarget {
  std::string connection_string;
  std::optional<long> login_timeout;  // seconds, for SQL_ATTR_LOGIN_TIMEOUT
  std::string driver;                 // the Driver keyword's value, when there is one
  std::string dsn;                    // the DSN keyword's value, when there is one
  std::vector<std::string> secrets;   // values that no message may contain
};

bool IsSqlServerProvider(std::string_view provider);
bool IsMsdasqlProvider(std::string_view provider);

// The vendor's driver (18, then 17) when registered, else FreeTDS; nullopt
// when none of them is. Names compare case-insensitively.
std::optional<SqlServerDriver> ChooseSqlServerDriver(const std::vector<std::string>& installed);

// Translates a connection string of a SQL Server provider. Throws db::Error
// (errc::kBadInitString) for a value that is not understood or that the driver
// cannot be given safely.
OdbcTarget TranslateAdoToOdbc(const ConnectionString& cs, const SqlServerDriver& driver);

// "keyword=value" as the driver reads it: the value bare when it can stand so,
// else in braces. Throws db::Error naming `keyword` when `rule` cannot carry it.
std::string OdbcPair(std::string_view keyword, std::string_view value, BraceRule rule);

// One keyword=value pair of an ODBC-form string.
struct OdbcAttribute {
  std::string keyword;
  std::string value;               // unquoted
  std::optional<std::string> raw;  // as written, to be passed on unchanged; none when the
                                   // value was in quotes and must be quoted anew
};

// Splits `text` by ODBC's rules, where a value in braces may hold ';', and
// also accepts the classic library's quoted values. nullopt when `text` does
// not follow these rules.
std::optional<std::vector<OdbcAttribute>> ParseOdbcAttributes(std::string_view text);

// When `text` is a bare ODBC string or names Provider=MSDASQL: the string for
// the driver manager, `user` and `password` (when not empty) taking the place
// of UID and PWD. nullopt for any other text. Throws db::Error for an MSDASQL
// string that names no data source or driver.
std::optional<OdbcTarget> PassThroughTarget(std::string_view text, std::string_view user,
                                            std::string_view password);

// The same for a string already parsed by the classic library's rules, whose
// provider is MSDASQL or which has no provider but DSN= or Driver=; nullopt
// for any other.
std::optional<OdbcTarget> PassThroughTarget(const ConnectionString& cs);

}  // namespace qel::db::odbc
