// Runs qel-convert-notes as a process of its own, as a shell would: given
// arguments, environment and standard input, its standard output (a pipe,
// or a terminal) and standard error captured, and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  // Standard input stays open after `input` until CloseInput.
  bool keep_input_open = false;
  // A signal already waiting (pending, blocked) when the program starts.
  int pending_signal = 0;
};

// A started program; Wait collects its output and status.
class CliProcess {
 public:
  CliProcess(const std::vector<std::string>& args, const CliOptions& options = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The test's end of standard input, with keep_input_open.
  int input_fd() const { return in_; }
  // Reads standard output and error until standard output holds `text`
  // (true), or the program has ended without writing it or a minute passes
  // (false).
  bool ReadOutUntil(const std::string& text);
  // The same for standard error holding `text`, within `bound`.
  bool ReadErrUntil(const std::string& text, std::chrono::seconds bound);
  // Whether standard output holds `text` once what the program has written
  // so far is read: for a program seen waiting (on a lock, say) after it
  // wrote the text. Never waits for more.
  bool OutHolds(const std::string& text);
  // Closes the test's end of standard output, as `| head` does when it has
  // read its lines.
  void CloseOut();
  void CloseInput();
  // Collects the output until the program ends; a program still running
  // after `bound` is killed (SIGKILL: the status then says so).
  CliRun Wait(std::chrono::seconds bound = std::chrono::seconds(300));

 private:
  // Reads what is there within `timeout_ms`: 1 when something was read or
  // closed, 0 when nothing came, -1 when both are closed.
  int ReadSome(int timeout_ms);
  // The program has ended (not yet collected: Wait does that).
  bool Ended() const;
  bool ReadUntil(const std::string& text, const std::string& in,
                 std::chrono::steady_clock::duration bound);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
  std::string out_text_, err_text_;
};

// Runs the program to its end.
CliRun RunCli(const std::vector<std::string>& args, const CliOptions& options = {});

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace qel::test
