// Counts the TDS requests a process sends: loaded with LD_PRELOAD into a
// benchmark step, it passes every send() and sendto() on to the C library and
// counts the buffers that are the last packet of a client message (a TDS
// packet header of a client message type whose status has the end-of-message
// bit). FreeTDS writes each packet with one call. At the end of the process
// the count goes to the file that QEL_REQUEST_COUNT names, as
// "requests=N". Nothing of a packet's content is kept or written.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> requests{0};

void Count(const void* buf, size_t len) {
  if (len < 8) return;
  const auto* p = static_cast<const unsigned char*>(buf);
  // SQL batch, RPC, attention, transaction manager, login and pre-login.
  const bool client_message =
      p[0] == 0x01 || p[0] == 0x03 || p[0] == 0x06 || p[0] == 0x0E || p[0] == 0x10 || p[0] == 0x12;
  const size_t length = (static_cast<size_t>(p[2]) << 8) | p[3];
  if (client_message && (p[1] & 0x01) != 0 && length == len) ++requests;
}

struct Report {
  ~Report() {
    const char* path = std::getenv("QEL_REQUEST_COUNT");
    if (path == nullptr) return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "requests=%ld\n", requests.load());
    if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
      // nothing more to do at exit
    }
    close(fd);
  }
} report;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, int)>("send");
  Count(buf, len);
  return real(fd, buf, len, flags);
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags,
                          const struct sockaddr* addr, socklen_t addr_len) {
  static const auto real =
      Next<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>("sendto");
  Count(buf, len);
  return real(fd, buf, len, flags, addr, addr_len);
}
