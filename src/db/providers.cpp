// Chooses the provider that a connection string names.
#include "db/connection_string.h"
#include "db/provider.h"
#include "db/sqlite/sqlite_provider.h"

namespace qel::db {

std::unique_ptr<ConnectionImpl> OpenProvider(const ConnectionString& cs) {
  const std::optional<std::string> provider = cs.Get("Provider");
  if (!provider || provider->empty()) {
    throw Error(errc::kProviderNotFound,
                "No provider was named: the connection string needs a Provider keyword "
                "(Provider=SQLite;Data Source=<file> for the embedded engine).");
  }
  if (EqualsNoCase(*provider, "SQLite")) return OpenSqlite(cs);
  throw Error(errc::kProviderNotFound,
              "Provider cannot be found. It may not be properly installed. (Provider \"" +
                  *provider + "\")");
}

}  // namespace qel::db
