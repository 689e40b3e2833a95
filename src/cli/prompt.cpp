#include "cli/prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "cli/options.h"

namespace qel::cli {

namespace {

// What the signal handlers need: the settings to put back, and whether they
// are in force. Set before the handlers are installed.
termios g_saved;
termios g_silent;
volatile sig_atomic_t g_silenced = 0;

constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void Restore() {
  if (g_silenced) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// Puts the terminal back and lets the signal do what it would have done.
// What was typed and not yet read is thrown away first, while the echo is
// still off: left in the terminal, a half-typed secret would be echoed once
// the echo is back on and become the shell's next command line.
extern "C" void OnEndingSignalRestoreTerminal(int sig) {
  const int saved_errno = errno;
  if (g_silenced) tcflush(STDIN_FILENO, TCIFLUSH);
  Restore();
  g_silenced = 0;
  signal(sig, SIG_DFL);
  raise(sig);  // delivered when the handler returns: the signal is blocked until then
  errno = saved_errno;
}

// Ctrl-Z: the terminal as it was while stopped, without echo again after.
extern "C" void OnStop(int) {
  const int saved_errno = errno;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  signal(SIGTSTP, SIG_DFL);
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  raise(SIGTSTP);  // stops here until SIGCONT
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
  tcsetattr(STDIN_FILENO, TCSANOW, &g_silent);
  errno = saved_errno;
}

void WriteAll(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Signal handlers for the time of the prompt; the old ones come back at its end.
class PromptSignals {
 public:
  PromptSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnEndingSignalRestoreTerminal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kEnding); ++i) sigaction(kEnding[i], &sa, &old_[i]);
    sa.sa_handler = OnStop;
    sigaction(SIGTSTP, &sa, &old_tstp_);
  }
  ~PromptSignals() {
    for (std::size_t i = 0; i < std::size(kEnding); ++i) sigaction(kEnding[i], &old_[i], nullptr);
    sigaction(SIGTSTP, &old_tstp_, nullptr);
  }
  PromptSignals(const PromptSignals&) = delete;
  PromptSignals& operator=(const PromptSignals&) = delete;

 private:
  struct sigaction old_[std::size(kEnding)];
  struct sigaction old_tstp_;
};

}  // namespace

std::string PromptWithoutEcho(const char* prompt, std::size_t max_bytes) {
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) {
    throw UsageError{std::string("cannot read the terminal: ") + std::strerror(errno)};
  }
  g_silent = g_saved;
  g_silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  std::string line;
  std::string failure;
  {
    PromptSignals signals;
    // Echo off before the prompt shows, so that nothing typed after it is echoed.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_silent) != 0) {
      throw UsageError{std::string("cannot turn off the terminal's echo: ") + std::strerror(errno)};
    }
    g_silenced = 1;
    WriteAll(STDERR_FILENO, prompt);
    for (;;) {
      char c;
      const ssize_t n = read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::string("cannot read the terminal: ") + std::strerror(errno);
        break;
      }
      if (n == 0 || c == '\n') break;
      if (line.size() >= max_bytes) {
        failure = "the connection string typed is longer than " + std::to_string(max_bytes / 1024) +
                  " KiB, the most that is read";
        break;
      }
      line += c;
    }
    if (!failure.empty()) tcflush(STDIN_FILENO, TCIFLUSH);  // no rest left for the shell
    Restore();
    g_silenced = 0;
  }
  WriteAll(STDERR_FILENO, "\n");  // the line end that was not echoed
  if (!failure.empty()) {
    std::fill(line.begin(), line.end(), '\0');
    throw UsageError{failure};
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace qel::cli
