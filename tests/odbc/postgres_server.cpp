/*
 * Finds the PostgreSQL programs, sets up a throwaway cluster in a new directory under /tmp and
 * starts a server that tests reach over ODBC or psql. The constructor makes the directory, forks
 * the watchdog and only then runs initdb and pg_ctl, so the watchdog covers both steps. A pipe
 * links the two processes: when its write end closes, in Stop or because the process died, the
 * watchdog shuts the server down. The outside programs go through Run, which forks, redirects
 * output and returns an exit status.
 */
#include "postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "odbc_test_support.h"

namespace qel::test {

namespace {

namespace fs = std::filesystem;

constexpr char kDriver[] = "PostgreSQL Unicode";
constexpr char kUnprivilegedUser[] = "nobody";

bool HasTools(const fs::path& bin) {
  std::error_code ec;
  return fs::exists(bin / "initdb", ec) && fs::exists(bin / "pg_ctl", ec) &&
         fs::exists(bin / "psql", ec);
}

// Debian keeps the server's programs in /usr/lib/postgresql/<major>/bin;
// elsewhere they are on PATH.
std::string FindBinDir() {
  fs::path best;
  long best_major = -1;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // Versions are compared as numbers, so 16 beats 9, which comparing the names as text would
    // reverse. A name without leading digits gives 0 and wins only if no higher version has the
    // tools.
    const long major = std::strtol(e.path().filename().c_str(), nullptr, 10);
    if (major > best_major && HasTools(e.path() / "bin")) {
      best_major = major;
      best = e.path() / "bin";
    }
  }
  if (!best.empty()) return best.string();
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && HasTools(dir)) return dir;
    }
  }
  return {};
}

struct Account {
  uid_t uid;
  gid_t gid;
};

std::optional<Account> Unprivileged() {
  const passwd* pw = getpwnam(kUnprivilegedUser);
  if (pw == nullptr) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid};
}

[[noreturn]] void ExecAs(const std::vector<std::string>& argv, const std::optional<Account>& as) {
  // The groups go before the user: once setuid has given up root, the process may no longer change
  // them.
  if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) {
    _exit(126);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Runs `argv` to its end, standard output to `out`, standard error to
// `err`, as `as` when given. Returns the exit status.
int Run(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
        const std::optional<Account>& as) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // One path for both streams means one shared descriptor and offset, so they do not overwrite
    // each other. Opening comes before ExecAs drops privileges, so the command's account needs no
    // right to create these files.
    const int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(125);
    ExecAs(argv, as);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A command killed by signal 9 gives 137; 125 to 127 can also mean that the child's own setup
  // failed before the command ran.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string PostgresServer::Unavailable() {
  if (FindBinDir().empty()) {
    return "the PostgreSQL server programs (initdb, pg_ctl, psql) were not found: install the "
           "Debian package postgresql";
  }
  if (!DriverRegistered(kDriver)) {
    return "the ODBC driver \"PostgreSQL Unicode\" is not registered: install the Debian "
           "package odbc-postgresql";
  }
  if (geteuid() == 0 && !Unprivileged()) {
    return "running as root, and there is no user \"nobody\" to run the server as";
  }
  return {};
}

PostgresServer::PostgresServer() : bin_(FindBinDir()) {
  std::optional<Account> as;
  if (geteuid() == 0) {
    as = Unprivileged();
    if (!as) throw std::runtime_error(Unavailable());
  }
  char templ[] = "/tmp/qelpg-XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  if (as && chown(dir_.c_str(), as->uid, as->gid) != 0) {
    throw std::runtime_error("cannot hand " + dir_ + " to " + kUnprivilegedUser);
  }
  const std::string data = dir_ + "/data";
  const std::string log = dir_ + "/harness.log";
  // The logs are read before Stop deletes them with the directory. Stop is called here because the
  // destructor does not run when the constructor throws.
  auto fail = [&](const std::string& what) {
    const std::string text = what + "\n" + ReadAll(log) + ReadAll(dir_ + "/server.log");
    Stop();
    throw std::runtime_error(text);
  };

  // The watchdog waits for the end of this process (the pipe's other end
  // closing, however the process ends), then stops the server and removes
  // the directory.
  int fds[2];
  // Close-on-exec keeps the write end out of the server and the other programs started later; a
  // copy held there would keep the watchdog from seeing end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2 failed");
  watchdog_ = fork();
  if (watchdog_ < 0) fail("fork failed");
  if (watchdog_ == 0) {
    close(fds[1]);
    setsid();  // not reached by signals meant for the test's process group
    char c;
    while (read(fds[0], &c, 1) != 0) {
    }
    Run({bin_ + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"}, log, log, as);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    _exit(0);
  }
  close(fds[0]);
  watchdog_fd_ = fds[1];

  if (Run({bin_ + "/initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
           "--no-locale", "--no-sync"},
          log, log, as) != 0) {
    fail("initdb failed");
  }

  // Only a Unix socket in the private directory; no TCP port at all.
  const std::string options =
      "-k " + dir_ + " -c listen_addresses= -p " + std::to_string(kPort) + " -c fsync=off";
  // With -w, pg_ctl returns once the server is ready, or fails after 60 seconds, so a constructed
  // object can be connected to at once.
  if (Run({bin_ + "/pg_ctl", "-D", data, "-l", dir_ + "/server.log", "-w", "-t", "60", "-o",
           options, "start"},
          log, log, as) != 0) {
    fail("pg_ctl start failed");
  }
}

PostgresServer::~PostgresServer() { Stop(); }

// Closing the pipe has to come before waitpid: the watchdog ends only after its read returns end
// of file, so the other order would hang. Each member is reset once handled, so a second call, or
// one after a partial construction, skips what is already done or was never begun.
void PostgresServer::Stop() {
  if (watchdog_fd_ >= 0) {
    close(watchdog_fd_);
    watchdog_fd_ = -1;
  }
  if (watchdog_ > 0) {
    int status = 0;
    waitpid(watchdog_, &status, 0);
    watchdog_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string PostgresServer::ConnectionString() const {
  return "Driver={PostgreSQL Unicode};Servername=" + dir_ + ";Port=" + std::to_string(kPort) +
         ";Database=postgres;UID=postgres";
}

std::string PostgresServer::Psql(const std::string& sql) const {
  const std::string file = dir_ + "/query.sql", out = dir_ + "/query.out",
                    err = dir_ + "/query.err";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << sql;
  // Without ON_ERROR_STOP, psql would carry on past a failed statement in the file and exit with
  // 0.
  if (Run({bin_ + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p",
           std::to_string(kPort), "-U", "postgres", "-d", "postgres", "-f", file},
          out, err, std::nullopt) != 0) {
    throw std::runtime_error("psql: " + ReadAll(err));
  }
  std::string text = ReadAll(out);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace qel::test
