// A SQL Server that cannot be reached, through FreeTDS: the driver's words
// and after them what was tried and what to check, and an attempt bounded by
// Connect Timeout. Everything happens on loopback: a closed port, a port that
// accepts and never answers, and for an instance name a SQL Server Browser
// service of the test's own (UDP port 1434 of a loopback address of its own)
// that refuses, keeps silent, or gives a port. Each attempt's duration is
// printed; no test asserts on it beyond a generous bound, since a busy machine
// may be slow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "db/adodb.h"
#include "db/error.h"
#include "odbc_test_support.h"
#include "support/tds_server.h"

namespace qel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "Unreach-Pw-7731";

// A loopback address of the test's own (127.x.y.z), so that tests running
// side by side do not share UDP port 1434.
std::string OwnLoopbackAddress() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(gen)) + "." + std::to_string(part(gen)) + "." +
         std::to_string(part(gen));
}

struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP port on `ip` that listens and never answers (the backlog takes the
// connection; nothing is ever sent).
int SilentTcpPort(Socket& s, const std::string& ip) {
  s.fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Address(ip, 0);
  if (bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(s.fd, 8) != 0) {
    return 0;
  }
  return PortOf(s.fd);
}

// A TCP port on loopback with nothing listening.
int ClosedTcpPort() {
  Socket s(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = Address("127.0.0.1", 0);
  bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  return PortOf(s.fd);
}

// A SQL Server Browser service on UDP port 1434 of `ip`: it answers each
// request for an instance with `reply_port` (0: it never answers).
class FakeBrowser {
 public:
  FakeBrowser(const std::string& ip, int reply_port) : reply_port_(reply_port) {
    socket_.fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = Address(ip, 1434);
    bound_ = bind(socket_.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (bound_) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeBrowser() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool bound() const { return bound_; }
  int requests() const { return requests_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{socket_.fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(socket_.fd, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 2 || buffer[0] != 4) continue;
      ++requests_;
      if (reply_port_ == 0) continue;
      const std::string instance(buffer + 1, strnlen(buffer + 1, static_cast<std::size_t>(n - 1)));
      const std::string body = "ServerName;TESTHOST;InstanceName;" + instance +
                               ";IsClustered;No;Version;16.0.1000.6;tcp;" +
                               std::to_string(reply_port_) + ";;";
      std::string reply(1, '\x05');
      reply.push_back(static_cast<char>(body.size() & 0xFF));
      reply.push_back(static_cast<char>(body.size() >> 8));
      reply += body;
      sendto(socket_.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
             from_len);
    }
  }

  Socket socket_;
  int reply_port_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct Attempt {
  std::optional<db::Error> error;
  double seconds = 0;
};

Attempt Open(const std::string& connection_string) {
  Attempt a;
  const Clock::time_point start = Clock::now();
  try {
    db::Connection conn;
    conn.Open(connection_string);
  } catch (const db::Error& e) {
    a.error = e;
  }
  a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return a;
}

#define QEL_REQUIRE_FREETDS()                                              \
  if (!DriverRegistered("FreeTDS")) {                                      \
    GTEST_SKIP() << "the FreeTDS ODBC driver (tdsodbc) is not registered"; \
  }

// Every attempt ends within this; the Connect Timeouts used are 2 and 3 s.
constexpr double kGenerousBound = 60;

void ExpectReported(const Attempt& a, std::initializer_list<std::string> parts, const char* what) {
  std::printf("%s: the attempt took %.2f s\n", what, a.seconds);
  ASSERT_TRUE(a.error) << "connected";
  const std::string& d = a.error->Description();
  std::size_t at = 0;
  for (const std::string& part : parts) {
    const std::size_t found = d.find(part, at);
    EXPECT_NE(found, std::string::npos) << "missing, in this order: " << part << "\nin: " << d;
    if (found != std::string::npos) at = found + part.size();
  }
  EXPECT_EQ(d.find(kPassword), std::string::npos) << d;
  EXPECT_LT(a.seconds, kGenerousBound);
}

TEST(UnreachableServer, AClosedPortKeepsTheDriversWordsAndSaysWhatWasTriedAndWhatToCheck) {
  QEL_REQUIRE_FREETDS();
  const int port = ClosedTcpPort();
  const Attempt a = Open("Provider=SQLOLEDB;Data Source=127.0.0.1," + std::to_string(port) +
                         ";User ID=u;Password=" + kPassword + ";Connect Timeout=3");
  ExpectReported(a,
                 {"Adaptive Server is unavailable or does not exist",
                  "\nTried: host 127.0.0.1, TCP port " + std::to_string(port) + ".",
                  "TCP/IP is enabled in the server's network configuration",
                  "listens on TCP port " + std::to_string(port), "firewall"},
                 "closed port");
}

TEST(UnreachableServer, AServerThatNeverAnswersIsGivenUpAfterConnectTimeout) {
  QEL_REQUIRE_FREETDS();
  Socket listener;
  const int port = SilentTcpPort(listener, "127.0.0.1");
  ASSERT_GT(port, 0);
  const Attempt a = Open("Provider=SQLOLEDB;Data Source=127.0.0.1," + std::to_string(port) +
                         ";User ID=u;Password=" + kPassword + ";Connect Timeout=2");
  ExpectReported(a,
                 {"Timeout expired", "\nTried: host 127.0.0.1, TCP port " + std::to_string(port)},
                 "silent server, Connect Timeout=2");
}

TEST(UnreachableServer, AnInstanceWithoutABrowserServiceNamesTheService) {
  QEL_REQUIRE_FREETDS();
  const std::string ip = OwnLoopbackAddress();
  const Attempt a = Open("Provider=SQLOLEDB;Data Source=" + ip +
                         "\\SQLEXPRESS;User ID=u;Password=" + kPassword + ";Connect Timeout=3");
  ExpectReported(
      a,
      {"No SQL Server Browser service answers on " + ip + " (UDP port 1434",
       "port of instance SQLEXPRESS is not known", "SQL Server Browser service runs on the server",
       "TCP/IP is enabled for it", "give the port: " + ip + ",PORT."},
      "instance, UDP port 1434 closed");
}

TEST(UnreachableServer, AnInstanceWhoseBrowserKeepsSilentIsGivenUpAfterConnectTimeout) {
  QEL_REQUIRE_FREETDS();
  const std::string ip = OwnLoopbackAddress();
  FakeBrowser browser(ip, 0);
  if (!browser.bound()) GTEST_SKIP() << "UDP port 1434 of " << ip << " is taken";
  const Attempt a = Open("Provider=SQLOLEDB;Data Source=" + ip +
                         "\\SQLEXPRESS;User ID=u;Password=" + kPassword + ";Connect Timeout=2");
  ExpectReported(a,
                 {"The SQL Server Browser service on " + ip +
                      " (UDP port 1434) gave no port for instance SQLEXPRESS within 2 s "
                      "(Connect Timeout).",
                  "SQL Server Browser service runs on the server"},
                 "instance, silent browser, Connect Timeout=2");
  EXPECT_GE(browser.requests(), 1);
}

TEST(UnreachableServer, AnInstanceIsReachedAtThePortItsBrowserGives) {
  QEL_REQUIRE_FREETDS();
  const std::string ip = OwnLoopbackAddress();
  Socket listener;
  const int port = SilentTcpPort(listener, ip);
  ASSERT_GT(port, 0);
  FakeBrowser browser(ip, port);
  if (!browser.bound()) GTEST_SKIP() << "UDP port 1434 of " << ip << " is taken";
  const Attempt a = Open("Provider=SQLOLEDB;Data Source=" + ip +
                         "\\SQLEXPRESS;User ID=u;Password=" + kPassword + ";Connect Timeout=3");
  ExpectReported(a,
                 {"Timeout expired", "\nTried: host " + ip + ", instance SQLEXPRESS, TCP port " +
                                         std::to_string(port) +
                                         " (as the SQL Server Browser service gave it)"},
                 "instance at the browser's port, silent server, Connect Timeout=3");
}

// The T-SQL test server reached by an instance name, its port given by a
// browser of the test's own on 127.0.0.1 (where the server listens).
TEST(UnreachableServer, RealServerIsReachedByAnInstanceNameThroughTheBrowser) {
  QEL_REQUIRE_FREETDS();
  QEL_REQUIRE_TDS_SERVER(server);
  if (server.host != "127.0.0.1") GTEST_SKIP() << "the server is not on 127.0.0.1";
  FakeBrowser browser("127.0.0.1", std::stoi(server.port));
  if (!browser.bound()) GTEST_SKIP() << "UDP port 1434 of 127.0.0.1 is taken";
  db::Connection conn;
  conn.Open(
      "Provider=SQLOLEDB;Data Source=127.0.0.1\\TESTINSTANCE;Initial Catalog=" + server.database +
      ";User ID=" + server.user + ";Password='" + server.password + "';Connect Timeout=10");
  db::Recordset rs;
  rs.Open("SELECT 1 AS one", conn, db::adOpenForwardOnly, db::adLockReadOnly);
  ASSERT_FALSE(rs.Eof());
  EXPECT_EQ(rs.Fields("one").GetValue().AsInteger(), 1);
  EXPECT_GE(browser.requests(), 1);
}

}  // namespace
}  // namespace qel::test
