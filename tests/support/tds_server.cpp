#include "support/tds_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "db/adodb.h"
#include "db/error.h"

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
  if (v.count("TDS_HOST") == 0) {
    const std::string file =
        !Env("QEL_TDS_ENV").empty() ? Env("QEL_TDS_ENV") : Env("QEL_TDS_OWN_DATABASE_ENV");
    std::ifstream in(file);
    if (file.empty() || !in) {
      why_not =
          "no T-SQL server: set TDS_HOST, TDS_PORT, TDS_DB, TDS_USER and TDS_PASS, or run the "
          "suite through ctest with the test server beside the project (../shared/tds-server)";
      return std::nullopt;
    }
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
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

namespace {

// A name for the test's database: its test's name (letters, digits and
// underscores, shortened) with a hash of the whole name and the process id,
// within the server's length for a database name.
std::string OwnDatabaseName() {
  std::string test = "test";
  if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = std::string(info->test_suite_name()) + "_" + info->name();
  }
  std::string name;
  for (char c : test) {
    if (name.size() >= 24) break;
    const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0;
    name += word ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '_';
  }
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x",
                static_cast<unsigned>(std::hash<std::string>{}(test)&0xffffffffu));
  return "qel_" + name + "_" + hash + "_" + std::to_string(getpid());
}

// The connection is opened before the lock is taken: only the statement
// itself is run under it.
void ChangeCatalogOn(const TdsServer& server, const std::string& sql) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  const ServerCatalogLock lock;
  c.Execute(sql);
}

}  // namespace

ServerCatalogLock::ServerCatalogLock() {
  // Beside the server's file, which every test process of the suite is given;
  // a server of the user's (TDS_HOST) has a file of this machine's instead.
  std::string file =
      !Env("QEL_TDS_ENV").empty() ? Env("QEL_TDS_ENV") : Env("QEL_TDS_OWN_DATABASE_ENV");
  file = file.empty() ? "/tmp/qel-tds-catalog-" + std::to_string(getuid()) + ".lock"
                      : file + ".catalog.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    ADD_FAILURE() << "the catalog lock " << file << " could not be opened";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the catalog lock " << file << " was not let go within 120 s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ServerCatalogLock::~ServerCatalogLock() {
  if (fd_ >= 0) ::close(fd_);  // lets the lock go
}

TdsTestServer::TdsTestServer(std::string& why_not) {
  server_ = GivenTdsServer(why_not);
  if (!server_ || Env("QEL_TDS_OWN_DATABASE_ENV").empty() || !Env("QEL_TDS_ENV").empty()) return;
  shared_database_ = server_->database;
  const std::string own = OwnDatabaseName();
  // The server refuses a creation that meets another one on its catalog
  // ("tuple concurrently updated"): tried again a moment later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int attempt = 0;; ++attempt) {
    try {
      ChangeCatalogOn(*server_, "CREATE DATABASE " + own);
      break;
    } catch (const db::Error& e) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the test's database " << own
                      << " could not be created: " << e.Description();
        server_.reset();
        why_not = "no database of the test's own";
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + (getpid() + attempt * 37) % 80));
  }
  server_->database = own;
}

TdsTestServer::~TdsTestServer() {
  if (!server_ || shared_database_.empty()) return;
  TdsServer shared = *server_;
  shared.database = shared_database_;
  // A client the test killed may keep a session in the database for a
  // moment, until the server has ended its last statement.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      ChangeCatalogOn(shared, "DROP DATABASE " + server_->database);
      return;
    } catch (const db::Error& e) {
      last = e.Description();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ADD_FAILURE() << "the test's database " << server_->database << " could not be dropped: " << last;
}

}  // namespace qel::test
