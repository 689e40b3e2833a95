// Runs qel-convert-notes with some of its standard streams on a
// pseudo-terminal of the test's own, which the test reads, types into and
// resizes, as a user's terminal would. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qel::test {

struct PtySetup {
  enum Where { kPipe, kTerminal, kFile };
  Where in = kPipe;
  Where out = kPipe;
  Where err = kTerminal;
  std::string out_file, err_file;  // for kFile
  std::string input;               // standard input, when a pipe
  std::vector<std::string> env;    // NAME=value, TERM among them
  int columns = 80;
  // The pipe of standard output holds this many bytes at most (0: as the
  // system makes it); the program waits at a full pipe until the test reads.
  int out_pipe_bytes = 0;
};

class PtyProgram {
 public:
  PtyProgram(const std::vector<std::string>& args, const PtySetup& setup);
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  // Reads the terminal until it has shown `text` (true), or until the text
  // can no longer come (false): the program ended, or it waits on a full
  // pipe of standard output with nothing left on the terminal to read (the
  // texts then stop until the test reads standard output), or a minute
  // passed. Standard output is not read meanwhile.
  bool ReadTerminalUntil(const std::string& text);
  // Bytes as typed at the keyboard.
  void Type(const std::string& keys);
  // The terminal's width, as a window resized by the user.
  void Resize(int columns);
  void Signal(int sig);
  // Closes the terminal, as a closed terminal window or a dropped ssh
  // connection does: the program gets SIGHUP, and its writes to the
  // terminal fail from then on.
  void HangUp();
  // The terminal's settings now (the slave's, read through the master).
  bool EchoOn() const;
  // What was typed and is still unread in the terminal, as the next program
  // to read it (a shell) would get it, partial lines included.
  std::string UnreadInput() const;

  pid_t pid() const { return pid_; }
  // All the terminal showed so far.
  const std::string& terminal() const { return terminal_; }
  // The size of the pipe of standard output, or 0.
  int out_pipe_size() const { return out_pipe_size_; }

  struct Result {
    int status = -1;  // exit status, or 128 + the signal
    std::string terminal;
    std::string out;  // standard output, when a pipe
  };
  // Reads everything to the end and waits for the program (bounded).
  Result Finish();

 private:
  // True when something was read.
  bool ReadSome(int timeout_ms, bool with_out);
  // The program waits in a write to its standard output, a pipe.
  bool WaitsOnFullOutput() const;

  pid_t pid_ = -1;
  int master_ = -1;
  int out_ = -1;
  int out_pipe_size_ = 0;
  bool out_is_pipe_ = false;
  bool terminal_open_ = true;
  bool finished_ = false;
  std::string terminal_, out_text_;
};

// The texts drawn on the terminal: its output cut at every carriage return
// and line feed, with the erase-to-end-of-line sequence taken out, empty
// pieces left out.
std::vector<std::string> Draws(const std::string& terminal);

}  // namespace qel::test
