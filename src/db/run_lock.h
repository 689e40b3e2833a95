// One run at a time on a database: the lock that a run of the headless
// program takes right after it connects and holds until its connection
// closes, and what another run learns of the one that holds it. The database
// keeps the lock for the connection (a session lock on a server; on the
// embedded engine a lock on the open file, which the system lets go when the
// process ends), so that a run that dies, however it dies, leaves no lock.
#pragma once

#include <cstdint>
#include <string>

namespace qel::db {

// The kinds a caller can name a run by: 0 to kRunKinds - 1.
inline constexpr int kRunKinds = 16;

// The run that holds the lock, as far as the engine can tell.
struct RunHolder {
  int kind = -1;             // the kind it took the lock for; -1 unknown
  std::int64_t process = 0;  // its process id; 0 unknown
  std::string host;          // the machine it runs on; "" unknown
  std::string since;         // when it took the lock or logged in; "" unknown
};

struct RunLock {
  enum class State { kTaken, kHeld, kNone };
  // kTaken: this connection holds it; kHeld: another run does (`holder`);
  // kNone: the engine offers no such lock here (`why_none`), and nothing
  // keeps a second run out.
  State state = State::kNone;
  RunHolder holder;
  std::string why_none;
};

}  // namespace qel::db
