// Stopping a run from outside: a stop requested (by the front end's signal
// handler: Ctrl-C, SIGTERM, SIGHUP) is recorded and wakes a watcher thread;
// a wrapper around the provider's connection acts on it at the next point
// where the conversion can stop cleanly, by throwing Interrupted:
//  - before a statement that comes before the copy (the table creation),
//    and when a recordset is about to be opened: nothing is created after
//    the signal;
//  - when a row has been stored, after the provider's Update has returned.
// A call that reads or opens and is still running a moment after the signal
// (waiting on a lock another session holds, above all) is cancelled by the
// watcher through ConnectionImpl::Cancel, and ends in Interrupted too; so is
// the open itself (db::CancelOpens). A row or batch being stored, a
// transaction's end and, once the copy has begun, a statement other than the
// swap's renames and indexes are let finish, and cancelled only when the
// server has not answered them five seconds after the stop (a stalled
// link). The renames and indexes are never cancelled: the swap runs to its
// end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "db/adodb.h"
#include "db/error.h"
#include "db/provider.h"

namespace qel::engine {

// The signal's name as the program's messages say it: "Ctrl-C" for SIGINT.
std::string StopSignalName(int sig);

// The error that ends a conversion stopped by signal `sig`; its number is
// the exit status, 128 + `sig`.
class Interrupted : public db::Error {
 public:
  explicit Interrupted(int sig)
      : db::Error(128 + sig, "Stopped by " + StopSignalName(sig)), signal_(sig) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

// Records a stop (the first one wins) and wakes every connection's watcher:
// what a signal handler calls. Safe in a handler.
void RequestStop(int sig);
// Opens what RequestStop wakes the watchers through; before the first stop
// that a handler may request.
void PrepareStopRequests();

// The first stop signal caught, or 0.
int StopSignal();
inline bool InterruptRequested() { return StopSignal() != 0; }

// A server may not act on a cancel (the T-SQL test server acts on one only
// between statements). When a cancelled call has not returned two seconds
// after the cancel, the watcher calls `end` with the signal, on its own
// thread while the conversion's thread is held in that call; `end` must end
// the program. `creating`: the call is the table creation, which the server
// may still carry out once the lock it waits on is let go; otherwise it only
// reads. Without `end` (the default), the watcher waits on.
void SetEndOfUnansweredCancel(std::function<void(int sig, bool creating)> end);

// The longest wait for the server's answer to one request of the
// connections that OpenInterruptible opens from now on (0: no limit):
// `copy_seconds` for every request up to the end of the copy, `long_seconds`
// for the statements of the table swap after it (the renames and the
// indexes, which may rightly take long on a big table).
void SetServerTimeouts(int copy_seconds, int long_seconds);

// What the wrapper saw of the copy: whether a statement before the copy ran
// (the table creation) and returned, whether a recordset for adding rows was asked for
// (the new table exists by then), and the rows stored.
struct StoreCounter {
  bool table_created = false;
  bool target_requested = false;
  std::int64_t stored = 0;
  // Statements before the copy that a stop left unrun, or cancelled while
  // they ran (the caller of a statement in a transaction rolls it back).
  std::int64_t skipped = 0;
};

// Opens `connection_string` as Connection::Open does, wrapped so that it
// stops at a stop signal as described above and counts stored rows in
// `counter`. The watcher thread lives as long as the connection.
std::unique_ptr<db::Connection> OpenInterruptible(std::string_view connection_string,
                                                  std::shared_ptr<StoreCounter> counter);

}  // namespace qel::engine
