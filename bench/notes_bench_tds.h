// The T-SQL server: the conversion through FreeTDS beside the fastest a client
// can store the same rows one statement each, and beside the server's own
// set-based copy.
//
// Its steps, which reach the server through the driver manager and FreeTDS;
// the test server started for a run; and the parent's run of the case.
#pragma once

#include <unistd.h>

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
