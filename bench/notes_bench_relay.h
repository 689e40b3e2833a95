// A relay on loopback that delays each direction by a fixed time, so that a
// T-SQL case runs as across a network with that round trip (twice the delay).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace notes_bench {

class DelayRelay {
 public:
  // Listens on a free port of 127.0.0.1; each connection is joined to
  // `port` of 127.0.0.1, every piece of data in either direction handed on
  // `delay` after it arrived (in order; the relay adds no limit of its own
  // on the bytes in flight).
  DelayRelay(int port, std::chrono::microseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }

 private:
  void Accept();
  int target_;
  std::chrono::microseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pipes_;
  std::vector<int> sockets_;
};

}  // namespace notes_bench
