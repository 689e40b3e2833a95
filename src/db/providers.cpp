// Chooses the provider that a connection string names.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "db/connection_string.h"
#include "db/odbc/odbc_provider.h"
#include "db/provider.h"
#include "db/sqlite/sqlite_provider.h"

namespace qel::db {

namespace {

// Guards the two variables below and stays locked while Cancel runs, so a marker's destructor
// waits until CancelOpens is done with its connection. The mutex is not recursive: a Cancel must
// not create or destroy an OpenInProgress on the same thread.
std::mutex g_opens_mutex;
std::vector<ConnectionImpl*> g_opens;
bool g_opens_cancelled = false;

}  // namespace

OpenInProgress::OpenInProgress(ConnectionImpl& connection) : connection_(connection) {
  std::lock_guard<std::mutex> lock(g_opens_mutex);
  g_opens.push_back(&connection_);
  // Adding the pointer and reading the flag under one lock leaves no gap: an open racing with
  // CancelOpens is either found in the list or sees the flag here.
  if (g_opens_cancelled) connection_.Cancel();
}

OpenInProgress::~OpenInProgress() {
  std::lock_guard<std::mutex> lock(g_opens_mutex);
  g_opens.erase(std::remove(g_opens.begin(), g_opens.end(), &connection_), g_opens.end());
}

void CancelOpens() {
  std::lock_guard<std::mutex> lock(g_opens_mutex);
  g_opens_cancelled = true;
  for (ConnectionImpl* c : g_opens) c->Cancel();
}

std::unique_ptr<ConnectionImpl> OpenConnection(std::string_view text, std::string_view user,
                                               std::string_view password, bool read_only) {
  CheckConnectionText(text);
  // ODBC strings are read by ODBC's rules, where a value in braces may hold ';'.
  if (auto odbc = odbc::OpenOdbcText(text, user, password)) return odbc;
  ConnectionString cs = ConnectionString::Parse(text);
  // Set after Parse, so that the caller's values win over the typed ones; an empty argument leaves
  // the string's own value.
  if (!user.empty()) cs.Set("User ID", std::string(user));
  if (!password.empty()) cs.Set("Password", std::string(password));
  if (read_only) cs.Set("Mode", "Read");
  return OpenProvider(cs);
}

std::unique_ptr<ConnectionImpl> OpenProvider(const ConnectionString& cs) {
  // Null means that the string is not for ODBC. This comes before the Provider check because a
  // string with DSN= or Driver= may name no provider.
  if (auto odbc = odbc::OpenOdbcProvider(cs)) return odbc;
  const std::optional<std::string> provider = cs.Get("Provider");
  if (!provider || provider->empty()) {
    throw Error(errc::kProviderNotFound,
                "No provider was named: the connection string needs a Provider keyword "
                "(Provider=SQLOLEDB;Data Source=<server>;... for SQL Server, "
                "Provider=SQLite;Data Source=<file> for the embedded engine) or an ODBC "
                "DSN= or Driver= keyword.");
  }
  if (EqualsNoCase(*provider, "SQLite")) return OpenSqlite(cs);
  // The value is named only when it is a plain name: a quoted value may hold
  // the rest of a connection string, password and all.
  const bool plain =
      provider->size() <= 64 && std::all_of(provider->begin(), provider->end(), [](char c) {
        // The cast keeps negative chars, such as UTF-8 bytes, out of isalnum, where they are
        // undefined behavior. "My.Provider-1" passes and is quoted in the error; "x;y=z" fails at
        // ';'.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
      });
  throw Error(errc::kProviderNotFound,
              plain ? "Provider cannot be found. It may not be properly installed. (Provider \"" +
                          *provider + "\")"
                    : std::string("Provider cannot be found: the value of Provider is not a "
                                  "provider name."));
}

}  // namespace qel::db
