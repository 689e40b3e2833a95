/*
 * Finds the T-SQL server the suites should use and spells its address in two connection string
 * dialects. GivenTdsServer collects the settings, from the environment first and from a file of
 * name=value lines when no host is set there, and the TdsServer it returns builds its strings from
 * those fields on demand.
 */
#include "support/tds_server.h"

#include <cstdlib>
#include <fstream>
#include <map>

namespace qel::test {

namespace {

std::string Env(const char* name) {
  // An unset variable and an empty one look the same to callers.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// 'value' with every quote doubled: the classic library's quoted form.
std::string Quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// {value} with every '}' doubled: ODBC's braced form.
std::string Braced(const std::string& v) {
  std::string out = "{";
  for (char c : v) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out + "}";
}

}  // namespace

bool UnderCi() { return Env("CI") == "true"; }

std::optional<TdsServer> GivenTdsServer(std::string& why_not) {
  std::map<std::string, std::string> v;
  for (const char* name : {"TDS_HOST", "TDS_PORT", "TDS_DB", "TDS_USER", "TDS_PASS"}) {
    if (!Env(name).empty()) v[name] = Env(name);
  }
  // The host alone decides: once the file is read, its lines also replace other settings taken
  // from the environment.
  if (v.count("TDS_HOST") == 0) {
    const std::string file = Env("QEL_TDS_ENV");
    std::ifstream in(file);
    if (file.empty() || !in) {
      why_not =
          "no T-SQL server: set TDS_HOST, TDS_PORT, TDS_DB, TDS_USER and TDS_PASS, or run the "
          "suite through ctest with the test server beside the project (../shared/tds-server)";
      return std::nullopt;
    }
    for (std::string line; std::getline(in, line);) {
      // Only the first '=' splits, so TDS_PASS=a=b gives the password a=b.
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // A name that was never set yields an empty string here, which the checks below rely on.
  TdsServer s{v["TDS_HOST"], v["TDS_PORT"], v["TDS_DB"], v["TDS_USER"], v["TDS_PASS"]};
  if (s.host.empty() || s.user.empty()) {
    why_not = "the T-SQL server's host or user is not given";
    return std::nullopt;
  }
  if (s.port.empty()) s.port = "1433";
  return s;
}

std::string TdsServer::AdoConnectionString() const {
  // The port sits inside the quotes: host db and port 1433 give 'db,1433'.
  std::string cs = "Provider=SQLOLEDB;Data Source=" + Quoted(host + "," + port);
  if (!database.empty()) cs += ";Initial Catalog=" + Quoted(database);
  return cs + ";User ID=" + Quoted(user) + ";Password=" + Quoted(password);
}

std::string TdsServer::OdbcConnectionString() const {
  std::string cs = "Driver={FreeTDS};Server=" + Braced(host) + ";Port=" + port;
  if (!database.empty()) cs += ";Database=" + Braced(database);
  return cs + ";UID=" + Braced(user) + ";PWD=" + Braced(password) +
         ";TDS_Version=7.4;ClientCharset=UTF-8";
}

}  // namespace qel::test
