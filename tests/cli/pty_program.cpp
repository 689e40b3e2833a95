/*
 * Starts the program in a child process whose standard streams are a mix of a pseudo-terminal,
 * pipes and files, and gathers what it writes. The constructor does all the setup before the fork,
 * and the parent keeps just the master side of the terminal and the read end of the output pipe.
 * ReadSome takes bytes from these two into terminal_ and out_text_; ReadTerminalUntil and Finish
 * call it in loops with a time limit. Finish also reaps the child, and the destructor kills and
 * reaps one that was not finished.
 */
#include "pty_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace qel::test {

namespace {

constexpr auto kBound = std::chrono::seconds(60);

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The lengths count the '=', so a variable such as TERMINFO is still passed on. The two left out
// reach the program just when the setup's env gives them.
bool Inherited(const char* e) {
  return std::strncmp(e, "QEL_CONNECTION=", 15) != 0 && std::strncmp(e, "TERM=", 5) != 0;
}

}  // namespace

PtyProgram::PtyProgram(const std::vector<std::string>& args, const PtySetup& setup) {
  int slave = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(setup.columns);
  Check(openpty(&master_, &slave, nullptr, nullptr, &ws) == 0, "openpty");
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (setup.in == PtySetup::kPipe) Check(pipe(in) == 0, "pipe");
  if (setup.out == PtySetup::kPipe) {
    Check(pipe(out) == 0, "pipe");
    if (setup.out_pipe_bytes > 0) fcntl(out[0], F_SETPIPE_SZ, setup.out_pipe_bytes);
    // The kernel rounds the asked size up, to a page at least, so the real size is read back.
    out_pipe_size_ = fcntl(out[0], F_GETPIPE_SZ);
    out_is_pipe_ = true;
  }
  int out_file = -1, err_file = -1;
  if (setup.out == PtySetup::kFile) {
    out_file = open(setup.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Check(out_file >= 0, "open");
  }
  if (setup.err == PtySetup::kFile) {
    err_file = open(setup.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Check(err_file >= 0, "open");
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (Inherited(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), setup.env.begin(), setup.env.end());
  // These arrays point into args, program and env, so none of those may change before execve.
  std::vector<char*> argv, envp;
  const std::string program = QEL_CLI_PROGRAM;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int in_fd = setup.in == PtySetup::kTerminal ? slave : in[0];
  const int out_fd = setup.out == PtySetup::kTerminal ? slave
                     : setup.out == PtySetup::kFile   ? out_file
                                                      : out[1];
  const int err_fd = setup.err == PtySetup::kTerminal ? slave : err_file;

  pid_ = fork();
  Check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // A session of its own with the terminal as its controlling one, so
    // that a resize reaches it as SIGWINCH, as in a shell.
    setsid();
    // Only a session leader without a terminal can take one, so setsid has to come first.
    ioctl(slave, TIOCSCTTY, 0);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The child must not keep in[1]: holding the write end of its own standard input, it would
    // never read an end of file there.
    for (int fd : {slave, master_, in[0], in[1], out[0], out[1], out_file, err_file}) {
      if (fd > 2) close(fd);
    }
    // An ignored signal stays ignored across execve, so a test run that ignores SIGINT would
    // otherwise pass that on.
    signal(SIGINT, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // With the parent's copies of slave and out[1] gone, the program's exit shows up as the end of
  // the terminal and of the pipe.
  for (int fd : {slave, in[0], out[1], out_file, err_file}) {
    if (fd >= 0) close(fd);
  }
  if (in[1] >= 0) {
    std::size_t done = 0;
    while (done < setup.input.size()) {
      const ssize_t n = write(in[1], setup.input.data() + done, setup.input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(in[1]);
  }
  out_ = out[0];
}

PtyProgram::~PtyProgram() {
  if (!finished_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Finish();
  }
  if (master_ >= 0) close(master_);
  if (out_ >= 0) close(out_);
}

// A descriptor of -1 is skipped by poll, so a closed stream costs nothing but the timeout. The
// result is also true when what was found was a stream's end.
bool PtyProgram::ReadSome(int timeout_ms, bool with_out) {
  pollfd fds[2] = {{terminal_open_ ? master_ : -1, POLLIN, 0}, {with_out ? out_ : -1, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return false;
  char buf[4096];
  if (fds[0].revents != 0) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      terminal_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {  // the end of a terminal reads as EIO
      terminal_open_ = false;
    }
  }
  if (fds[1].revents != 0) {
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      out_text_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(out_);
      out_ = -1;
    }
  }
  return true;
}

bool PtyProgram::WaitsOnFullOutput() const {
  if (!out_is_pipe_) return false;
  // The system call the program waits in: its number and first argument.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
  // For a process that is not blocked the file holds the word "running", which matches no number.
  // The arguments are in hex, hence 0x1 for standard output.
  std::string number, fd;
  in >> number >> fd;
  return number == std::to_string(SYS_write) && fd == "0x1";
}

bool PtyProgram::ReadTerminalUntil(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (terminal_.find(text) == std::string::npos) {
    if (!terminal_open_ || std::chrono::steady_clock::now() > deadline) return false;
    // Nothing came for a moment, and the program waits on its standard
    // output: what it drew before that wait is read, and nothing more can
    // come. (Its end closes the terminal.)
    if (!ReadSome(100, false) && WaitsOnFullOutput() && !ReadSome(0, false)) return false;
  }
  return true;
}

void PtyProgram::Type(const std::string& keys) {
  Check(write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()), "write");
}

void PtyProgram::Resize(int columns) {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(columns);
  Check(ioctl(master_, TIOCSWINSZ, &ws) == 0, "TIOCSWINSZ");
}

void PtyProgram::Signal(int sig) { kill(pid_, sig); }

void PtyProgram::HangUp() {
  if (master_ >= 0) close(master_);
  // The -1 keeps the destructor from closing the descriptor a second time.
  master_ = -1;
  terminal_open_ = false;
}

bool PtyProgram::EchoOn() const {
  termios t{};
  Check(tcgetattr(master_, &t) == 0, "tcgetattr");
  return (t.c_lflag & ECHO) != 0;
}

std::string PtyProgram::UnreadInput() const {
  const int fd = open(ptsname(master_), O_RDWR | O_NOCTTY | O_NONBLOCK);
  Check(fd >= 0, "open the terminal");
  termios saved{};
  Check(tcgetattr(fd, &saved) == 0, "tcgetattr");
  // Out of line mode a partial line is readable, as it is to a line editor.
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  // TCSANOW leaves the queued input in place, where TCSAFLUSH would discard it. The reads below do
  // consume it, so a second call returns just what was typed since.
  Check(tcsetattr(fd, TCSANOW, &raw) == 0, "tcsetattr");
  std::string unread;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) unread.append(buffer, n);
  tcsetattr(fd, TCSANOW, &saved);
  close(fd);
  return unread;
}

PtyProgram::Result PtyProgram::Finish() {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reading goes on while waiting, as a program blocked on a full pipe or terminal would never
    // exit.
    ReadSome(50, true);
    if (!exited && waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
    // Once the program is gone, whatever is left in the terminal and pipe
    // is read until they are empty.
    if (exited && out_ < 0) {
      pollfd fd = {master_, POLLIN, 0};
      if (!terminal_open_ || poll(&fd, 1, 0) <= 0) break;
    }
  }
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // The child is reaped by now, so the destructor must not signal its pid, which the system may
  // reuse.
  finished_ = true;
  Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.terminal = terminal_;
  r.out = out_text_;
  return r;
}

// For example, "ab\r\x1b[Kcd\n" gives "ab" and "cd": the erase sequence adds nothing to the piece,
// and the final line feed leaves no empty one.
std::vector<std::string> Draws(const std::string& terminal) {
  std::vector<std::string> draws;
  std::string piece;
  for (std::size_t i = 0; i < terminal.size(); ++i) {
    if (terminal.compare(i, 3, "\x1b[K") == 0) {
      i += 2;
    } else if (terminal[i] == '\r' || terminal[i] == '\n') {
      if (!piece.empty()) draws.push_back(piece);
      piece.clear();
    } else {
      piece += terminal[i];
    }
  }
  if (!piece.empty()) draws.push_back(piece);
  return draws;
}

}  // namespace qel::test
