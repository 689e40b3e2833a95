// What the tests of convert --online wait for, shared: the run held before
// its cut-over by the postpone file, and rows arriving in a table of the
// embedded engine.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "support/test_support.h"

namespace qel::test {

// convert --online started with a postpone file made before, so that it
// goes on catching up until the file is removed; waiting() tells whether it
// said that its cut-over waits (within two minutes, or before its end).
class PostponedOnlineRun {
 public:
  PostponedOnlineRun(const std::string& postpone, const std::string& connection,
                     const std::vector<std::string>& options = {})
      : postpone_(postpone) {
    std::ofstream(postpone).put('x');
    std::vector<std::string> args = {"convert", "--online"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--postpone-cut-over", postpone, "-c", connection});
    program_.emplace(args);
    waiting_ = program_->ReadErrUntil("the cut-over waits", std::chrono::seconds(120));
  }
  bool waiting() const { return waiting_; }
  CliProcess& program() { return *program_; }
  // Removes the postpone file: the cut-over may begin.
  void LetCutOver() { std::filesystem::remove(postpone_); }

 private:
  std::string postpone_;
  std::optional<CliProcess> program_;
  bool waiting_ = false;
};

// The rows of `table` in the database at `path`, 0 while there is no such
// table.
inline std::int64_t RowsIn(const std::string& path, const std::string& table) {
  try {
    return Inspect(path).Count(table);
  } catch (const std::exception&) {
    return 0;
  }
}

// Waits until new_notes holds `rows` rows (true), or the program `pid` has
// ended or two minutes passed (false). The program is not collected.
inline bool WaitForNewNotesRows(const std::string& path, std::int64_t rows, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (RowsIn(path, "new_notes") < rows) {
    siginfo_t info{};
    const bool ended =
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid;
    if (ended || std::chrono::steady_clock::now() > deadline)
      return RowsIn(path, "new_notes") >= rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qel::test
