#include "engine/run_lock.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "engine/stop.h"

namespace qel::engine {

std::string RunKindName(int kind) {
  switch (kind) {
    case static_cast<int>(RunKind::kConvert):
      return "convert";
    case static_cast<int>(RunKind::kResume):
      return "convert --resume";
    case static_cast<int>(RunKind::kOnline):
      return "convert --online";
    case static_cast<int>(RunKind::kOnlineResume):
      return "convert --online --resume";
    case static_cast<int>(RunKind::kRevert):
      return "revert";
    case static_cast<int>(RunKind::kFinish):
      return "finish";
    default:
      return "a run of this program";
  }
}

std::string HolderText(const db::RunHolder& holder) {
  std::string who;
  if (holder.process > 0) who = "process " + std::to_string(holder.process);
  if (!holder.host.empty()) who += (who.empty() ? "on " : " on ") + holder.host;
  if (!holder.since.empty()) who += (who.empty() ? "since " : ", since ") + holder.since;
  return RunKindName(holder.kind) + (who.empty() ? "" : " (" + who + ")");
}

namespace {

// Whether the holder is a process of this machine that is gone: killed, its
// session not yet noticed by the server, which lets its lock go a moment
// after.
bool HolderIsGoneFromThisMachine(const db::RunHolder& holder) {
  if (holder.process <= 0 || holder.process > INT_MAX || holder.host.empty()) return false;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || holder.host != host) return false;
  return kill(static_cast<pid_t>(holder.process), 0) == -1 && errno == ESRCH;
}

// How long a lock whose holder is gone is waited for.
constexpr auto kGoneHolderWait = std::chrono::seconds(30);

}  // namespace

std::optional<std::string> TakeRunLock(db::Connection& conn, RunKind kind) {
  db::RunLock lock;
  const auto began = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    lock = conn.LockRun(static_cast<int>(kind));
    if (lock.state != db::RunLock::State::kHeld) break;
    // A holder that ends just as it is asked for its name is gone the next
    // moment: the lock is asked for again, a few times.
    const bool unnamed = lock.holder.kind < 0 && attempt < 5;
    // A holder of this machine that is gone: the server lets its lock go
    // once it has noticed, which is waited for, within a bound.
    const bool gone = HolderIsGoneFromThisMachine(lock.holder) &&
                      std::chrono::steady_clock::now() - began < kGoneHolderWait;
    if (!unnamed && !gone) break;
    if (InterruptRequested()) break;  // the run ends at its next look
    std::this_thread::sleep_for(std::chrono::milliseconds(unnamed ? 20 : 200));
  }
  if (lock.state != db::RunLock::State::kHeld) return std::nullopt;
  // Said only after the whole wait (a stop ends it sooner).
  const std::string gone =
      HolderIsGoneFromThisMachine(lock.holder) && !InterruptRequested()
          ? " That process is gone, and the server had not let its lock go after " +
                std::to_string(kGoneHolderWait.count()) +
                " s: the server ends such a session once it notices it."
          : "";
  return "another run is in progress on this database: " + HolderText(lock.holder) +
         ". One run at a time: let it end (or stop it), then run again." + gone +
         " Nothing was changed.";
}

}  // namespace qel::engine
