#include "cli/interrupt.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "engine/stop.h"

namespace qel::cli {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void OnStopSignal(int sig) { engine::RequestStop(sig); }

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void HoldStopSignals() {
  const sigset_t set = StopSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void KeepMemoryOutOfCoreDumps() {
  // Not dumpable: no core file, no core handed to a pipe (systemd-coredump,
  // apport), and the memory is closed to other processes of the same user.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

void CatchStopSignals() {
  engine::PrepareStopRequests();
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = StopSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void ReleaseStopSignals() {
  for (int sig : kStopSignals) signal(sig, SIG_DFL);
  const sigset_t set = StopSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace qel::cli
