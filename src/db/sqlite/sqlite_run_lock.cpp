// The embedded engine's lock of one run at a time: open-file-description
// locks (F_OFD_SETLK) on bytes of the database file far beyond those the
// engine itself locks (its lock bytes lie at 1 GiB). The system holds them
// for the open file and lets them go when the process ends, however it ends.
//
// The holder tells who it is by the places of three more locked bytes,
// which another process finds with F_OFD_GETLK: the run's kind, its process
// id and the second it took the lock. An open file description's lock does
// not conflict with the same description's, so a connection never finds
// itself.
//
// A descriptor of the file is never closed while the process runs: closing
// any descriptor of a file gives up every POSIX lock the process holds on
// it, the engine's own among them. Descriptors are kept in a pool by file
// and lent again, unlocked, after their connection closes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "db/sqlite/sqlite_connection.h"

namespace qel::db::sqlite {

namespace {

constexpr off_t kBase = off_t{1} << 62;
constexpr off_t kRunByte = kBase;
constexpr off_t kKindBytes = kBase + 16;       // + kind
constexpr off_t kProcessBytes = kBase + 4096;  // + process id
constexpr off_t kProcessSpan = off_t{1} << 32;
constexpr off_t kSinceBytes = kBase + (off_t{1} << 40);  // + seconds since 1970
constexpr off_t kSinceSpan = off_t{1} << 40;

std::mutex pool_mutex;
std::map<std::pair<dev_t, ino_t>, std::vector<int>> pool;  // open for writing, unlocked
std::map<std::pair<dev_t, ino_t>, int> looks;              // open for reading

bool Lock(int fd, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The start of the first lock of another open file in [start, start +
// length), or -1 when there is none.
off_t FirstLocked(int fd, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return -1;
  return fl.l_start;
}

std::string UtcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// What the holder's bytes tell. The holder locks them just after the run
// byte, so a look in that moment may find them not yet there: it looks
// again, a few times.
RunHolder HolderOf(int fd) {
  RunHolder h;
  for (int look = 0; look < 50; ++look) {
    const off_t kind = FirstLocked(fd, kKindBytes, db::kRunKinds);
    const off_t process = FirstLocked(fd, kProcessBytes, kProcessSpan);
    const off_t since = FirstLocked(fd, kSinceBytes, kSinceSpan);
    if (kind >= 0 && process >= 0 && since >= 0) {
      h.kind = static_cast<int>(kind - kKindBytes);
      h.process = static_cast<std::int64_t>(process - kProcessBytes);
      h.since = UtcText(static_cast<std::int64_t>(since - kSinceBytes));
      return h;
    }
    ::usleep(1000);
  }
  return h;
}

}  // namespace

int SqliteConnection::OpenTheFile(int flags, std::string& why_not) const {
  const int fd = ::open(watched_->file.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    why_not = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why_not = std::strerror(errno);  // kept open: it may be the engine's file
    return -1;
  }
  if (st.st_dev == watched_->dev && st.st_ino == watched_->ino) return fd;
  // Another file than the one opened, whose locks are none of the engine's:
  // closed.
  ::close(fd);
  why_not = "the path names another file now";
  return -1;
}

void SqliteConnection::ReleaseRunLock() {
  if (run_fd_ < 0) return;
  Lock(run_fd_, F_UNLCK, kBase, 0);
  struct stat st {};
  std::lock_guard<std::mutex> lock(pool_mutex);
  if (::fstat(run_fd_, &st) == 0) {
    pool[{st.st_dev, st.st_ino}].push_back(run_fd_);
  }  // else kept open for good, as every descriptor of the file is
  run_fd_ = -1;
}

RunLock SqliteConnection::LockRun(int kind) {
  RunLock result;
  if (kind < 0 || kind >= db::kRunKinds) {
    throw Error(errc::kInternal, "A run lock's kind must lie from 0 to 15.");
  }
  if (!watched_) {
    result.why_none = "the database is not a file of its own";
    return result;
  }
  if (run_fd_ < 0) {
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      std::vector<int>& free = pool[{watched_->dev, watched_->ino}];
      if (!free.empty()) {
        run_fd_ = free.back();
        free.pop_back();
      }
    }
    std::string why_not;
    if (run_fd_ < 0) run_fd_ = OpenTheFile(O_RDWR, why_not);
    if (run_fd_ < 0) {
      // A file that cannot be opened for writing cannot be converted either:
      // its first write says why.
      result.why_none = "the database file cannot be opened for writing (" + why_not + ")";
      return result;
    }
  }
  if (!Lock(run_fd_, F_WRLCK, kRunByte, 1)) {
    if (errno != EAGAIN && errno != EACCES) {
      result.why_none = std::string("the file cannot be locked (") + std::strerror(errno) + ")";
      ReleaseRunLock();
      return result;
    }
    result.state = RunLock::State::kHeld;
    result.holder = HolderOf(run_fd_);
    ReleaseRunLock();
    return result;
  }
  // A lock taken again for another kind tells only the new one.
  Lock(run_fd_, F_UNLCK, kKindBytes, db::kRunKinds);
  // The run is the only one even where these fail: only its name is not told.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  Lock(run_fd_, F_RDLCK, kKindBytes + kind, 1);
  Lock(run_fd_, F_RDLCK, kProcessBytes + ::getpid(), 1);
  Lock(run_fd_, F_RDLCK, kSinceBytes + now, 1);
  result.state = RunLock::State::kTaken;
  return result;
}

RunLock SqliteConnection::RunInProgress() {
  RunLock result;
  if (run_fd_ >= 0) {
    result.state = RunLock::State::kTaken;
    return result;
  }
  if (!watched_) {
    result.why_none = "the database is not a file of its own";
    return result;
  }
  // A look needs only to read the file.
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(pool_mutex);
    const auto it = looks.find({watched_->dev, watched_->ino});
    if (it != looks.end()) fd = it->second;
  }
  std::string why_not;
  if (fd < 0) fd = OpenTheFile(O_RDONLY, why_not);
  if (fd < 0) {
    result.why_none = "the database file cannot be opened (" + why_not + ")";
    return result;
  }
  if (FirstLocked(fd, kRunByte, 1) >= 0) {
    result.state = RunLock::State::kHeld;
    result.holder = HolderOf(fd);
  } else {
    result.state = RunLock::State::kTaken;
  }
  // Kept open for good (see the top of the file), for the next look.
  std::lock_guard<std::mutex> lock(pool_mutex);
  looks[{watched_->dev, watched_->ino}] = fd;
  return result;
}

}  // namespace qel::db::sqlite
