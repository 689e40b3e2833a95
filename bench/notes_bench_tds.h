// The T-SQL server: the conversion through FreeTDS beside the fastest a client
// can store the same rows one statement each, and beside the server's own
// set-based copy.
//
// Its steps, which reach the server through the driver manager and FreeTDS;
// the test server started for a run; and the parent's run of the case.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "notes_bench_cases.h"
#include "notes_bench_step.h"

namespace notes_bench {

std::string Env(const char* name);
std::string TdsAdoString();
// The same server through the driver manager and FreeTDS.
std::string TdsOdbcString();

// A connection straight through the driver manager, for the steps that are
// not the conversion. Failures throw with the driver's words (no step ever
// prints the connection string).
class Tds {
 public:
  Tds() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
    std::string cs = TdsOdbcString();
    Check(SQLDriverConnect(dbc_, nullptr, Text(cs), SQL_NTS, nullptr, 0, nullptr,
                           SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc_, "connect");
  }
  ~Tds() {
    for (SQLHSTMT h : statements_) SQLFreeHandle(SQL_HANDLE_STMT, h);
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  Tds(const Tds&) = delete;
  Tds& operator=(const Tds&) = delete;

  SQLHDBC dbc() const { return dbc_; }
  SQLHSTMT Statement() {
    SQLHSTMT h = SQL_NULL_HSTMT;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h), SQL_HANDLE_DBC, dbc_, "statement");
    statements_.push_back(h);
    return h;
  }
  void Exec(const std::string& sql) {
    SQLHSTMT h = Statement();
    SQLRETURN rc = SQLExecDirect(h, Text(sql), SQL_NTS);
    while (rc != SQL_NO_DATA) {
      Check(rc, SQL_HANDLE_STMT, h, sql.c_str());
      rc = SQLMoreResults(h);
    }
    Free(h);
  }
  std::string One(const std::string& sql) {
    SQLHSTMT h = Statement();
    Check(SQLExecDirect(h, Text(sql), SQL_NTS), SQL_HANDLE_STMT, h, sql.c_str());
    char buf[256] = {};
    SQLLEN ind = SQL_NULL_DATA;
    if (SQLFetch(h) == SQL_SUCCESS) SQLGetData(h, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
    Free(h);
    return ind == SQL_NULL_DATA ? "" : buf;
  }
  void Free(SQLHSTMT h) {
    statements_.erase(std::find(statements_.begin(), statements_.end(), h));
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
  static SQLCHAR* Text(const std::string& s) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str()));
  }
  static void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const char* what) {
    if (SQL_SUCCEEDED(rc) || rc == SQL_NEED_DATA) return;
    SQLCHAR state[6] = {}, message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &length);
    throw std::runtime_error(std::string(what) + ": [" + reinterpret_cast<char*>(state) + "] " +
                             reinterpret_cast<char*>(message));
  }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  std::vector<SQLHSTMT> statements_;
};

int TdsResetStep();
int TdsCleanStep();
int TdsMakeStep(std::int64_t rows, std::size_t bytes);
int TdsFloorStep(std::int64_t rows, std::size_t bytes);
int TdsBatchWaysStep(std::int64_t rows, std::size_t bytes, std::int64_t batch, bool arrays);
int TdsSetBasedStep();
int TdsDriverStep();
int TdsCompareStep(std::int64_t rows);

// One batch size of convert --batch-size.
struct TdsBatchRun {
  std::int64_t batch;
  double seconds, copy_seconds, requests;  // requests per row
  double above_mib;
};

struct TdsResult {
  const TdsCase* c;
  double ours_s, copy_s, floor_s, set_based_s;
  double ours_requests, floor_requests;  // per row
  double ours_above_mib, driver_above_mib;
  std::vector<TdsBatchRun> batches;
};

// The test server of ../shared/tds-server, started for the benchmark when no
// TDS_* variables name a server, and stopped at the end.
class StartedTdsServer {
 public:
  explicit StartedTdsServer(const fs::path& server) : server_(server) {
    std::string templ = (fs::temp_directory_path() / "notes_bench-tds-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string cmd =
        "'" + (server_ / "start").string() + "' '" + (dir_ / "srv").string() + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("the T-SQL test server did not start");
    std::ifstream in(dir_ / "srv" / "tds.env");
    for (std::string line; std::getline(in, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
    }
  }
  ~StartedTdsServer() {
    const std::string cmd =
        "'" + (server_ / "stop").string() + "' '" + (dir_ / "srv").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the T-SQL test server did not stop\n");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path server_;
  fs::path dir_;
};

TdsResult RunTdsCase(const TdsCase& c, const fs::path& work, int repeat);

}  // namespace notes_bench
