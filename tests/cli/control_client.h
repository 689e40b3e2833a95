// The tests' side of the control socket of a run: one command a connection,
// and what the answers of status tell.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qel::test {

// One command on the control socket at `path`; its answer, or "" when
// nobody answers.
inline std::string Command(const std::string& path, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = command + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, n);
    }
  }
  close(fd);
  return answer;
}

// The rows status gives ("rows: N of T"), or -1.
inline std::int64_t StatusRows(const std::string& status) {
  const std::size_t at = status.find("rows: ");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6));
}

// For how long status says the hold told by `what` has held ("what (for
// 1.25 s)"), in seconds; -1 when it tells no such hold.
inline double HeldSeconds(const std::string& status, const std::string& what) {
  const std::string key = what + " (for ";
  const std::size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::strtod(status.c_str() + at + key.size(), nullptr);
}

}  // namespace qel::test
