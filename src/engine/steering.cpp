/*
 * Checks the steering options, then builds the RunControl and the control socket and signal
 * watcher they ask for. StartSteering first refuses what the run or the server cannot take, then
 * sets up the control, and only then starts the parts that act on it. Steering owns them all and
 * takes them down in reverse.
 */
#include "engine/steering.h"

#include <optional>

#include "db/adodb.h"
#include "engine/control_socket.h"
#include "engine/pause.h"
#include "engine/reporter.h"
#include "engine/server_signals.h"

namespace qel::engine {

struct Steering::Parts {
  // Declared first, so destroyed last: the socket and the watcher are both built on a reference to
  // it.
  RunControl control;
  std::optional<ControlSocket> socket;
  std::optional<SignalWatcher> watcher;
  explicit Parts(const std::string& pause_file) : control(pause_file) {}
};

Steering::Steering(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Steering::~Steering() {
  // Both end before Tell, so that notes queued in their last moments are told too. The callbacks
  // hold the Reporter by reference, so it must outlive this object.
  parts_->watcher.reset();
  parts_->socket.reset();
  parts_->control.Tell();
}

RunControl& Steering::control() { return parts_->control; }

std::unique_ptr<Steering> StartSteering(const std::string& connection_string, db::Connection& conn,
                                        const SteeringOptions& options, const SteeredRun& run,
                                        Reporter& report, std::string& refusal) {
  if (run.sessions) {
    refusal =
        "--pause-file, --throttle-query, --control-socket, --max-log-used and --max-replica-lag "
        "do not reach the sessions of --jobs on a server: give them without --jobs.";
    return nullptr;
  }
  refusal = ServerSignalsMissing(conn, options);
  if (!refusal.empty()) return nullptr;
  auto parts = std::make_unique<Steering::Parts>(options.pause_file);
  RunControl& control = parts->control;
  // Set before the socket and the watcher are given the control, as the watcher may already hold
  // it while being built.
  control.SetKind(run.batched, run.online);
  control.SetStartRate(run.max_rate);
  control.ShowOn(
      [&report](const std::string& note) { report.Note(note); },
      [&report](std::vector<std::string> texts) { report.live().Text(std::move(texts)); });
  control.ShowRateOn([&report](std::int64_t rate) { report.SetRateCap(rate); });
  if (!options.control_socket.empty()) {
    try {
      parts->socket.emplace(options.control_socket, control);
    } catch (const db::Error& e) {
      refusal = e.Description() + " (error " + std::to_string(e.Number()) + ").";
      return nullptr;
    }
  }
  if (!options.throttle_query.empty() || options.max_log_used > 0 || options.max_replica_lag > 0) {
    parts->watcher.emplace(connection_string, options, control);
  }
  return std::make_unique<Steering>(std::move(parts));
}

}  // namespace qel::engine
