/*
 * Carries out one step in a fresh process and brings its numbers back to the parent. RunStep
 * forks, starts the same executable again with the step's arguments, and collects its stdout
 * through a pipe; inside that process the step measures itself with StatusKb, ResetPeak and
 * Seconds and prints through Report. The parent then splits the text into the map that StepResult
 * reads.
 */
#include "notes_bench_step.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace notes_bench {

// Matches the whole name up to the colon, so a key that is only the beginning of another does not
// match. The number is in kB; -1 means no such line.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::size_t n = std::strlen(key);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > n && line.compare(0, n, key) == 0 && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

// Lets the peak resident size (VmHWM) start again from the present size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// What a step reports to the parent: one "key=value" line each on stdout.
void Report(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
}
void Report(const char* key, double value) { Report(key, std::to_string(value)); }
void Report(const char* key, long value) { Report(key, std::to_string(value)); }

// Runs this program again with `args`, `env` ("NAME=value") added to its
// environment.
StepResult RunStep(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // putenv keeps the pointer itself, so the strings have to last until execv, as those in `env`
    // do.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    // Reached only when execv fails; the parent sees 127 and throws.
    _exit(127);
  }
  // With this write end left open, the read loop below would never see the end of the output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Drained before waiting, because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("step " + args.front() + " failed");
  }
  StepResult r;
  r.maxrss_kb = usage.ru_maxrss;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    // Splits at the first '=', so a value may hold more of them. Other lines are ignored, and a
    // repeated key keeps its last value.
    if (const std::size_t eq = line.find('='); eq != std::string::npos) {
      r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    pos = end + 1;
  }
  return r;
}

// Needs at least one value. {3, 1, 2} gives 2; {4, 1, 3, 2} gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Mib(double kb) { return kb / 1024.0; }

}  // namespace notes_bench
