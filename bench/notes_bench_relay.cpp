/*
 * Accepts loopback connections, opens one to the target port for each, and copies bytes between
 * the two with a fixed delay. A joined connection gets two Pipe threads, one per direction, and
 * each Pipe feeds a writer thread of its own through a queue of pieces stamped with their due
 * time. The destructor raises stop_, which the accept loop and the pipes check between polls, and
 * joins the threads before it closes their sockets.
 */
#include "notes_bench_relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace notes_bench {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

// Without this, Nagle's algorithm could hold back small pieces and add waits on top of the set
// delay.
void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction: a reader that stamps each piece, a writer that hands it on
// once its time has come.
void Pipe(int from, int to, std::chrono::microseconds delay, const std::atomic<bool>& stop) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  bool done = false;
  std::thread writer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return done || !queue.empty(); });
      // Empty after the wait means done is set, so pieces still queued at the end go out first.
      if (queue.empty()) break;
      auto [due, data] = std::move(queue.front());
      queue.pop_front();
      // The reader must be able to stamp new pieces during the sleep: with a 5 ms delay, pieces
      // read at 0 and 1 ms fall due at 5 and 6 ms, not 5 and 10.
      lock.unlock();
      std::this_thread::sleep_until(due);
      for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = write(to, data.data() + at, data.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      lock.lock();
    }
    // Passes on the end of the stream for this direction only; the other may still carry data.
    shutdown(to, SHUT_WR);
  });
  char buf[65536];
  while (!stop) {
    pollfd p{from, POLLIN, 0};
    // The 200 ms limit lets an idle connection notice stop.
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(m);
    queue.emplace_back(Clock::now() + delay, std::string(buf, static_cast<std::size_t>(n)));
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_one();
  }
  writer.join();
}

}  // namespace

DelayRelay::DelayRelay(int port, std::chrono::microseconds delay) : target_(port), delay_(delay) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener_, 8) != 0) {
    throw std::runtime_error("the relay cannot listen");
  }
  // Port 0 let the kernel choose, so the real port is read back here.
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

void DelayRelay::Accept() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(target_);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(client);
      if (server >= 0) close(server);
      continue;
    }
    NoDelay(client);
    NoDelay(server);
    sockets_.push_back(client);
    sockets_.push_back(server);
    pipes_.emplace_back([this, client, server] { Pipe(client, server, delay_, stop_); });
    pipes_.emplace_back([this, client, server] { Pipe(server, client, delay_, stop_); });
  }
}

DelayRelay::~DelayRelay() {
  stop_ = true;
  // Joined first, because Accept adds to pipes_ and sockets_ without a lock.
  acceptor_.join();
  for (std::thread& t : pipes_) t.join();
  for (int fd : sockets_) close(fd);
  close(listener_);
}

}  // namespace notes_bench
