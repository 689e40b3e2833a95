#include <algorithm>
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

namespace qel::db::odbc {

namespace {

class OdbcConnection final : public ConnectionImpl {
 public:
  explicit OdbcConnection(const OdbcTarget& target) : session_(std::make_shared<Session>(target)) {}

  void Execute(std::string_view command_text) override {
    Statement st(session_);
    SQLRETURN rc = st.ExecDirect(command_text);
    if (rc == SQL_NO_DATA) return;  // a statement that touched no row
    st.Check(rc, "SQLExecDirect");
    // Results of later statements of a batch may still carry an error.
    while ((rc = SQLMoreResults(st.get())) != SQL_NO_DATA) st.Check(rc, "SQLMoreResults");
  }

  std::unique_ptr<RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                               int lock_type) override;

  std::vector<std::vector<Value>> SchemaRows(int schema, std::string_view table) override {
    return odbc::SchemaRows(session_, schema, table);
  }

 private:
  std::shared_ptr<Session> session_;
};

std::unique_ptr<RecordsetImpl> OdbcConnection::OpenRecordset(std::string_view source,
                                                             int cursor_type, int lock_type) {
  return std::make_unique<OdbcRecordset>(session_, source, cursor_type, lock_type);
}

}  // namespace

std::vector<std::string> InstalledDrivers() {
  std::vector<std::string> out;
  SQLHENV env = SQL_NULL_HENV;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return out;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  std::vector<SQLWCHAR> name(512), attrs(2048);
  SQLSMALLINT name_len = 0, attrs_len = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (SQL_SUCCEEDED(SQLDriversW(env, direction, name.data(),
                                   static_cast<SQLSMALLINT>(name.size()), &name_len, attrs.data(),
                                   static_cast<SQLSMALLINT>(attrs.size()), &attrs_len))) {
    direction = SQL_FETCH_NEXT;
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
    return std::make_unique<OdbcConnection>(TranslateAdoToOdbc(cs, *driver));
  }
  return nullptr;
}

}  // namespace qel::db::odbc
