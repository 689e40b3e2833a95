// Runs qel-convert-notes as a process of its own, as a shell would: given
// arguments, environment and standard input, its standard output (a pipe,
// or a terminal) and standard error captured, and its exit status.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qel::test {

struct CliRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

struct CliOptions {
  std::string input;             // standard input
  std::vector<std::string> env;  // NAME=value added to the environment
  bool terminal = false;         // standard output on a pseudo-terminal
};

// A started program; Wait collects its output and status.
class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& args, const CliOptions& options = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const { return pid_; }
  CliRun Wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool waited_ = false;
};

// Runs the program to its end.
CliRun RunCli(const std::vector<std::string>& args, const CliOptions& options = {});

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace qel::test
