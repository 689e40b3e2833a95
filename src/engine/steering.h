// What holds a running convert back and steers it from outside: the
// options of the headless program's convert that pause the copy (a pause
// file, a throttle query, the server's log and replicas) and the control
// socket that pauses, resumes and re-paces it while it runs. Not given
// (the defaults), none of it exists and the run is as without them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qel::db {
class Connection;
}

namespace qel::engine {

class Reporter;
class RunControl;

struct SteeringOptions {
  std::string throttle_query;  // run once a second; non-zero: wait
  std::string pause_file;      // while it exists: wait
  std::string control_socket;  // the Unix socket of the commands
  int max_log_used = 0;        // percent of the log in use above which to wait; 0: none
  int max_replica_lag = 0;     // seconds of a replica's lag above which to wait; 0: none

  bool Any() const {
    return !throttle_query.empty() || !pause_file.empty() || !control_socket.empty() ||
           max_log_used > 0 || max_replica_lag > 0;
  }
};

// What a run that was given any of SteeringOptions holds while it runs:
// its RunControl (pause.h), the watcher of the throttle query and the
// server's signals (server_signals.h) and the control socket
// (control_socket.h). Destroyed at the run's end: the watchers end, the
// socket is removed, the notes they queued are told.
class Steering {
 public:
  struct Parts;
  explicit Steering(std::unique_ptr<Parts> parts);
  ~Steering();
  Steering(const Steering&) = delete;
  Steering& operator=(const Steering&) = delete;
  RunControl& control();

 private:
  std::unique_ptr<Parts> parts_;
};

// The run's kind, for the commands: whether it stores a batch at a time,
// whether it is online, its --max-rate.
struct SteeredRun {
  bool batched = false;
  bool online = false;
  std::int64_t max_rate = 0;
  // The copy goes by sessions of their own (--jobs on a server), which the
  // pauses, throttles and commands do not reach: refused.
  bool sessions = false;
};

// Starts what `options` ask for, on the open connection `conn` of the run
// (read only: the server's views) and its connection string. Before
// anything is created: a --max-log-used or --max-replica-lag that the
// server cannot take, or a control socket that cannot be made, is refused:
// nullptr, with `refusal` saying why. What it shows goes to `report`, on
// the thread of the run.
std::unique_ptr<Steering> StartSteering(const std::string& connection_string, db::Connection& conn,
                                        const SteeringOptions& options, const SteeredRun& run,
                                        Reporter& report, std::string& refusal);

}  // namespace qel::engine
