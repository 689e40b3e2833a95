/*
 * Answers run-control commands over a Unix socket on a thread of its own, one connection at a
 * time. The constructor checks the name, binds it and starts the thread last, once the descriptors
 * it uses exist. Serve accepts each connection and hands it to Answer, which checks the peer's
 * user, reads a line and writes back what RunControl::Command returns. Commands therefore run on
 * this thread, and the RunControl, held by reference, must outlive the object.
 */
#include "engine/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "db/error.h"

namespace qel::engine {

namespace {

constexpr std::size_t kLongestCommand = 256;
constexpr int kReadFor = 2000;  // ms a client has to send its command

db::Error Refused(int err, const std::string& path, const std::string& why) {
  return db::Error(err, "--control-socket " + path + ": " + why);
}

sockaddr_un AddressOf(const std::string& path) {
  // The copy takes the closing NUL too and checks no length, so the path must already be known to
  // fit sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Whether a process listens on the socket at `path`.
bool Answered(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un addr = AddressOf(path);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A send may take only part of the text, so it goes on from `at`. MSG_NOSIGNAL turns a client that
// has gone into an error instead of a SIGPIPE, and the rest of the reply is then dropped.
void WriteAll(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

ControlSocket::ControlSocket(const std::string& path, RunControl& control)
    : path_(path), control_(control) {
  // One byte is kept for the NUL: with Linux's 108-byte sun_path, 107 bytes pass and 108 are
  // refused.
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw Refused(ENAMETOOLONG, path,
                  "a socket's name takes 1 to " +
                      std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes");
  }
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link to a socket is refused as not a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      throw Refused(EEXIST, path, "exists and is not a socket; give the name of a new file");
    }
    if (st.st_uid != ::geteuid()) {
      throw Refused(EEXIST, path, "is a socket of another user; it is left as it is");
    }
    if (Answered(path)) {
      throw Refused(EADDRINUSE, path, "another run answers on it; give another name");
    }
    ::unlink(path.c_str());  // a stale socket of ours: a run that was killed
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw Refused(errno, path, std::strerror(errno));
  const sockaddr_un addr = AddressOf(path);
  // Made with mode 0600 from the start: nobody else ever finds it open.
  const mode_t before = ::umask(0177);
  // The mask leaves 0777 & ~0177 = 0600. It applies to the whole process, so it is put back
  // straight after the bind.
  const int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(before);
  if (bound != 0 || ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const int err = bound != 0 ? bind_errno : errno;
    ::close(listen_fd_);
    // Only a successful bind made the file; after a failed one the name may be someone else's.
    if (bound == 0) ::unlink(path.c_str());
    throw Refused(err, path, std::strerror(err));
  }
  if (::lstat(path.c_str(), &st) == 0) inode_ = st.st_ino;
  thread_ = std::thread([this] { Serve(); });
}

ControlSocket::~ControlSocket() {
  // Serve polls without a timeout, so this byte is what ends it. The descriptors are closed only
  // after the join, as the thread uses them until then.
  const char end = 'x';
  (void)!::write(wake_[1], &end, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // Only the socket made here: another may have taken the name since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

void ControlSocket::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at first, so connections still queued at the end get no answer.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

void ControlSocket::Answer(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    WriteAll(fd, "error: only the user who runs the conversion may use its control socket\n");
    control_.Queue("convert: control socket: a connection of user " + std::to_string(peer.uid) +
                   " was refused");
    return;
  }
  std::string line;
  // One deadline covers the whole command, so a client sending byte by byte cannot hold up the
  // others for longer.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadFor);
  while (line.find('\n') == std::string::npos && line.size() <= kLongestCommand) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[128];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buf, static_cast<std::size_t>(got));
  }
  // A read adds at most 128 bytes, so the line never exceeds 256 + 128 = 384. Bytes after the
  // newline count too.
  if (line.size() > kLongestCommand) {
    WriteAll(fd, "error: a command is one short line\n");
    return;
  }
  // Without a newline, as when the client stops sending early, find gives npos and the whole text
  // is the command.
  line = line.substr(0, line.find('\n'));
  WriteAll(fd, control_.Command(line) + "\n");
}

}  // namespace qel::engine
