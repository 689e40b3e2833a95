// convert on the T-SQL server through a link that stalls: a relay of the
// test's own between the program and the server forwards the bytes both
// ways until it is told to stop, and then keeps both sockets open without
// reading or writing, as a hung router or server does. A stop then still
// ends the run, with 128 + the signal and a message that names the
// server's silence; without a stop, the server timeout ends it as a
// failure that says which wait ran out.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "db/adodb.h"
#include "support/tds_server.h"

namespace qel {
namespace {

using test::CliOptions;
using test::CliRun;
using test::TdsServer;
using ::testing::HasSubstr;

// A TCP forwarder on loopback to `port`; Stall() stops the forwarding for
// good while every socket stays open.
class Relay {
 public:
  explicit Relay(int port) : port_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    own_port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    done_ = true;
    accepter_.join();
    for (std::thread& t : pumps_) t.join();
    for (int fd : sockets_) close(fd);
    close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return own_port_; }
  void Stall() { stalled_ = true; }

 private:
  void Accept() {
    while (!done_) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(client);
        close(server);
        continue;
      }
      sockets_.push_back(client);
      sockets_.push_back(server);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Both ways between the two sockets, until the relay ends; nothing moves
  // once stalled.
  void Pump(int a, int b) {
    bool open[2] = {true, true};
    while (!done_) {
      if (stalled_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0 || stalled_) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        char buf[65536];
        const ssize_t n = read(i == 0 ? a : b, buf, sizeof buf);
        if (n <= 0) {
          shutdown(i == 0 ? b : a, SHUT_WR);
          open[i] = false;
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = write(i == 0 ? b : a, buf + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) break;
          sent += w;
        }
      }
    }
  }

  int port_;
  int own_port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> done_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;  // made by the accepter, joined after it
  std::vector<int> sockets_;
};

// A notes table of `rows` small notes, made by the server in one batch.
void MakeNotes(const TdsServer& server, int rows) {
  db::Connection c;
  c.Open(server.AdoConnectionString());
  for (const char* t : {"notes", "new_notes", "old_notes", "qel_notes_changes"}) {
    c.Execute(std::string("IF OBJECT_ID('") + t + "') IS NOT NULL DROP TABLE " + t);
  }
  c.Execute(
      "CREATE TABLE notes(NoteID INT NULL, ClassID INT NULL, Time_stamp FLOAT NULL, "
      "NoteText IMAGE NULL)");
  c.Execute("DECLARE @i INT = 0; WHILE @i < " + std::to_string(rows) +
            " BEGIN INSERT INTO notes VALUES(@i + 1, @i % 5, 40000.0 + @i, "
            "0x6E006F0074006500); SET @i = @i + 1 END");
}

// Whether the program's main thread is in poll(2): waiting for the server.
bool WaitsInPoll(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
  std::string number;
  in >> number;
  return number == "7";
}

// Waits (bounded) until the program has been seen waiting for the server
// ten times in a row, 20 ms apart: the stall has reached it.
bool WaitForTheStallToHold(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int seen = 0;
  while (seen < 10 && std::chrono::steady_clock::now() < deadline) {
    seen = WaitsInPoll(pid) ? seen + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seen >= 10;
}

struct RunKind {
  const char* name;
  std::vector<std::string> options;
  const char* progress;  // on standard output once the copy is under way
};
const RunKind kRuns[] = {
    {"convert", {}, "Processed 250 notes...\n"},
    {"convert --batch-size 50", {"--batch-size", "50"}, "Processed 250 notes...\n"},
    {"convert --online", {"--online", "--batch-size", "20"}, "Starting Conversion\n"},
};

CliOptions Through(const TdsServer& server, const Relay& relay) {
  TdsServer relayed = server;
  relayed.port = std::to_string(relay.port());
  CliOptions options;
  options.input = relayed.AdoConnectionString() + "\n";
  return options;
}

std::vector<std::string> Args(const RunKind& r, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"convert"};
  args.insert(args.end(), r.options.begin(), r.options.end());
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), {"-c", "-"});
  return args;
}

// The link stalls during the copy, then SIGTERM: the run ends (a stored row
// that the server never answers is let finish for a moment, then given up),
// with 143 and a message that the server did not answer.
TEST(TdsStalledLink, StopEndsTheRunWhenTheServerNoLongerAnswers) {
  QEL_REQUIRE_TDS_SERVER(server);
  for (const RunKind& r : kRuns) {
    SCOPED_TRACE(r.name);
    MakeNotes(server, 20000);
    Relay relay(std::stoi(server.port));
    test::CliProcess program(Args(r), Through(server, relay));
    ASSERT_TRUE(program.ReadOutUntil(r.progress));
    relay.Stall();
    // The program is not dumpable: only root reads its system calls.
    if (geteuid() != 0) GTEST_SKIP() << "/proc/PID/syscall of the program needs root";
    ASSERT_TRUE(WaitForTheStallToHold(program.pid()));
    kill(program.pid(), SIGTERM);
    // Within the program's own bounds (5 s for a row being stored, 2 s for
    // a cancel), far below the copy's server timeout (600 s).
    const CliRun run = program.Wait(std::chrono::seconds(30));
    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Stopped by SIGTERM"));
    EXPECT_THAT(run.err, HasSubstr("the server did not answer"));
    EXPECT_THAT(run.err, HasSubstr("a stalled link"));
  }
}

// The link stalls and nobody stops the run: the server timeout ends it,
// as a failure that names the wait that ran out.
TEST(TdsStalledLink, ServerTimeoutEndsARunWhoseServerNoLongerAnswers) {
  QEL_REQUIRE_TDS_SERVER(server);
  for (const RunKind& r : kRuns) {
    SCOPED_TRACE(r.name);
    MakeNotes(server, 20000);
    Relay relay(std::stoi(server.port));
    test::CliProcess program(Args(r, {"--server-timeout", "2"}), Through(server, relay));
    ASSERT_TRUE(program.ReadOutUntil(r.progress));
    relay.Stall();
    // FreeTDS waits the timeout, cancels, and waits as long for the
    // cancel's answer: about twice the timeout.
    const CliRun run = program.Wait(std::chrono::seconds(60));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Timeout expired"));
    EXPECT_THAT(run.err, HasSubstr("The server did not answer for 2 s (the server timeout)"));
    EXPECT_THAT(run.out, HasSubstr("Completed Conversion = -1"));
  }
}

}  // namespace
}  // namespace qel
