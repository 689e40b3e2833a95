/*
 * Starts a program with fork and execve on channels of its own and gathers what it writes into two
 * strings. The constructor leaves the parent one end of each channel, and later reads go through
 * ReadSome, which polls both outputs together so that a program filling one is not stuck while the
 * test waits on the other. ReadUntil searches the gathered text, so what an earlier call read
 * still counts. Wait reads both outputs to their end, reaps the process and moves the strings out,
 * so searches belong before it.
 */
#include "cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qel::test {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const CliOptions& options) {
  int in[2], out[2] = {-1, -1}, err[2];
  Check(pipe(in) == 0 && pipe(err) == 0, "pipe");
  int pty_slave = -1;
  if (options.terminal) {
    Check(openpty(&out[0], &pty_slave, nullptr, nullptr, nullptr) == 0, "openpty");
    out[1] = pty_slave;
  } else {
    Check(pipe(out) == 0, "pipe");
  }
  // Everything for the child is prepared before the fork.
  std::vector<std::string> env;
  // An inherited QEL_CONNECTION is dropped so that the caller's shell cannot change a test;
  // options.env, added afterwards, may still set it.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QEL_CONNECTION=", 15) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  // These hold pointers into program, args and env, which must not change before execve.
  std::vector<char*> argv, envp;
  const std::string program = QEL_CLI_PROGRAM;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  Check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must not keep in[1]: holding a write end itself, it would never see the end of its
    // standard input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    signal(SIGINT, SIG_DFL);
    // Raised while blocked, the signal stays pending, and execve keeps both the mask and the
    // pending signal.
    if (options.pending_signal != 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, options.pending_signal);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      raise(options.pending_signal);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // While the parent held the child's write ends open, reading the outputs would never come to an
  // end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Standard input is small: written whole, then closed.
  std::size_t done = 0;
  while (done < options.input.size()) {
    const ssize_t n = write(in[1], options.input.data() + done, options.input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (options.keep_input_open) {
    in_ = in[1];
  } else {
    close(in[1]);
  }
  out_ = out[0];
  err_ = err[0];
}

int CliProcess::ReadSome(int timeout_ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int* fd[2] = {&out_, &err_};
  std::string* into[2] = {&out_text_, &err_text_};
  if (out_ < 0 && err_ < 0) return -1;
  // poll passes over a negative descriptor, so a stream already closed drops out.
  if (poll(fds, 2, timeout_ms) <= 0) return 0;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      into[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {  // a terminal's end reads as EIO
      close(*fd[i]);
      *fd[i] = -1;
    }
  }
  return 1;
}

bool CliProcess::Ended() const {
  siginfo_t info{};
  // WNOWAIT leaves the status for Wait to collect; with WNOHANG a running child also returns 0,
  // but si_pid stays 0.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool CliProcess::ReadUntil(const std::string& text, const std::string& in,
                           std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // `in` refers to out_text_ or err_text_, which ReadSome extends, so each pass searches the new
  // text too.
  while (in.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    const int got = ReadSome(100);
    if (got < 0) return false;
    // Nothing for a moment from a program that has ended (its streams may
    // stay open in a process it left behind): what it wrote is read, and no
    // more can come.
    if (got == 0 && Ended()) {
      while (ReadSome(0) > 0) {
      }
      return in.find(text) != std::string::npos;
    }
  }
  return true;
}

bool CliProcess::ReadOutUntil(const std::string& text) {
  return ReadUntil(text, out_text_, std::chrono::seconds(60));
}

bool CliProcess::ReadErrUntil(const std::string& text, std::chrono::seconds bound) {
  return ReadUntil(text, err_text_, bound);
}

bool CliProcess::OutHolds(const std::string& text) {
  while (ReadSome(0) > 0) {
  }
  return out_text_.find(text) != std::string::npos;
}

void CliProcess::CloseOut() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void CliProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

CliProcess::~CliProcess() {
  // A test that returns early leaves no running program or zombie behind.
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

CliRun CliProcess::Wait(std::chrono::seconds bound) {
  // A program that reads its input to the end would otherwise wait until the bound.
  CloseInput();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool killed = false;
  while (ReadSome(100) >= 0) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      killed = true;
    }
  }
  CliRun run;
  run.out = std::move(out_text_);
  run.err = std::move(err_text_);
  int status = 0;
  waitpid(pid_, &status, 0);
  waited_ = true;
  // A program ended by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

CliRun RunCli(const std::vector<std::string>& args, const CliOptions& options) {
  return CliProcess(args, options).Wait();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\n\nb\n" gives "a", "" and "b": empty lines are kept, but a final line end adds none.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace qel::test
