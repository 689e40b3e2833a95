// A bound on a statement that waits for a lock: the statement of the
// connection is cancelled when the wait outlasts the timeout, unless Done
// came first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "db/adodb.h"
#include "db/provider.h"

namespace qel::engine {

class LockTimer {
 public:
  LockTimer(db::Connection& conn, std::chrono::steady_clock::duration timeout)
      : thread_([this, &conn, timeout] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) {
            conn.impl().Cancel();
          }
        }) {}
  ~LockTimer() { Done(); }
  void Done() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace qel::engine
