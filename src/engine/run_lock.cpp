#include "engine/run_lock.h"

#include <chrono>
#include <thread>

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

std::optional<std::string> TakeRunLock(db::Connection& conn, RunKind kind) {
  db::RunLock lock;
  // A holder that ends just as it is asked for its name is gone the next
  // moment: the lock is asked for again, a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    lock = conn.LockRun(static_cast<int>(kind));
    if (lock.state != db::RunLock::State::kHeld || lock.holder.kind >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (lock.state != db::RunLock::State::kHeld) return std::nullopt;
  return "another run is in progress on this database: " + HolderText(lock.holder) +
         ". One run at a time: let it end (or stop it), then run again. Nothing was changed.";
}

}  // namespace qel::engine
