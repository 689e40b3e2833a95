#include "engine/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "conversion/qeldb_global.h"

namespace qel::engine {

namespace {

// How long the watcher lets the conversion reach a stop of its own before it
// cancels the call that is running, and how often it cancels again after
// (a call that began just as it cancelled is caught by the next round).
constexpr int kGraceMs = 100;
constexpr int kCancelEveryMs = 20;
constexpr auto kCancelAnswer = std::chrono::seconds(2);
// A row or a batch being stored, or a transaction's end, is let finish after
// a stop; only when the server has not answered it this long (a stalled
// link, a server that hangs) is it cancelled too, and the run ends as above.
constexpr auto kStoreAnswer = std::chrono::seconds(5);

// The server timeouts of the connections opened from now on (SetServerTimeouts).
std::atomic<int> g_copy_timeout{0};
std::atomic<int> g_long_timeout{0};

std::mutex g_end_mutex;
std::function<void(int, bool)> g_end_of_unanswered_cancel;

volatile std::sig_atomic_t g_stop_signal = 0;
// The pipe the handler writes a byte to, to wake the watchers.
int g_wake[2] = {-1, -1};

// Waits up to `ms` (-1: without end) for `fd` to be readable; true if it is.
bool Readable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// On a watcher's own thread: every signal blocked there (the handlers run
// on the main thread), then a wait until a stop is requested (true) or
// `quit` turns readable (false).
bool AwaitStop(int quit) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (!InterruptRequested()) {
    pollfd p[2] = {{quit, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (poll(p, g_wake[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return false;
    if (p[0].revents != 0) return false;
  }
  return true;
}

// What the connection, its recordsets and its watcher share: the calls
// running now that may be cancelled, and whether one was.
struct CancelState {
  std::mutex m;
  int running = 0;
  bool running_writes = false;  // the running call may change the database
  bool running_store = false;   // it stores rows or ends a transaction
  std::uint64_t calls = 0;      // calls begun so far
  bool cancelled = false;
};

// Runs `call`, which may be cancelled while it runs. A call that fails or
// was cancelled after a stop signal ends in Interrupted.
enum class CallKind { kRead, kCreate, kStore };

template <class Call>
auto Cancellable(CancelState& state, Call&& call, CallKind kind = CallKind::kRead)
    -> decltype(call()) {
  {
    std::lock_guard<std::mutex> lock(state.m);
    ++state.running;
    ++state.calls;
    state.running_writes = kind == CallKind::kCreate;
    state.running_store = kind == CallKind::kStore;
  }
  const auto done = [&state] {
    std::lock_guard<std::mutex> lock(state.m);
    --state.running;
    return state.cancelled;
  };
  try {
    // A store that returned did store: it is never turned into a stop.
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      if (done() && kind != CallKind::kStore) throw Interrupted(StopSignal());
    } else {
      auto result = call();
      if (done() && kind != CallKind::kStore) throw Interrupted(StopSignal());
      return result;
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const db::Error&) {
    const bool cancelled = done();
    if (cancelled || InterruptRequested()) throw Interrupted(StopSignal());
    throw;
  }
}

void ThrowIfStopped() {
  if (InterruptRequested()) throw Interrupted(StopSignal());
}

class InterruptibleRecordset : public db::RecordsetWrapper {
 public:
  InterruptibleRecordset(std::unique_ptr<db::RecordsetImpl> inner, bool adds_rows,
                         std::shared_ptr<StoreCounter> counter, std::shared_ptr<CancelState> state)
      : RecordsetWrapper(std::move(inner)),
        adds_rows_(adds_rows),
        counter_(std::move(counter)),
        state_(std::move(state)) {}

  // Reading is cancelled when it waits; storing never is.
  bool Eof() override {
    if (adds_rows_) return target().Eof();
    return Cancellable(*state_, [&] { return target().Eof(); });
  }
  void MoveNext() override {
    if (adds_rows_) return target().MoveNext();
    Cancellable(*state_, [&] { target().MoveNext(); });
  }
  db::Value GetValue(int index) override {
    if (adds_rows_) return target().GetValue(index);
    return Cancellable(*state_, [&] { return target().GetValue(index); });
  }
  db::Value GetChunk(int index, long length) override {
    if (adds_rows_) return target().GetChunk(index, length);
    return Cancellable(*state_, [&] { return target().GetChunk(index, length); });
  }

  void Update() override {
    if (!adds_rows_) return target().Update();
    Cancellable(
        *state_, [&] { target().Update(); }, CallKind::kStore);
    ++counter_->stored;
    ThrowIfStopped();
  }
  void UpdateBatch() override {
    Cancellable(
        *state_, [&] { target().UpdateBatch(); }, CallKind::kStore);
  }
  void AppendChunk(int index, const db::Value& piece) override {
    Cancellable(
        *state_, [&] { target().AppendChunk(index, piece); }, CallKind::kStore);
  }

 private:
  bool adds_rows_;
  std::shared_ptr<StoreCounter> counter_;
  std::shared_ptr<CancelState> state_;
};

class InterruptibleConnection : public db::ConnectionWrapper {
 public:
  InterruptibleConnection(std::unique_ptr<db::ConnectionImpl> inner,
                          std::shared_ptr<StoreCounter> counter)
      : ConnectionWrapper(std::move(inner)),
        counter_(std::move(counter)),
        state_(std::make_shared<CancelState>()) {
    target().SetServerTimeout(g_copy_timeout);
    if (pipe2(quit_, O_CLOEXEC) != 0) return;  // no watcher: a wait then runs its course
    watcher_ = std::thread([this] { Watch(); });
  }
  ~InterruptibleConnection() override {
    if (!watcher_.joinable()) return;
    close(quit_[1]);  // the read end turns readable: the watcher ends
    watcher_.join();
    close(quit_[0]);
  }
  InterruptibleConnection(const InterruptibleConnection&) = delete;
  InterruptibleConnection& operator=(const InterruptibleConnection&) = delete;

  // Before the copy: the table creation, not begun after a signal and
  // cancelled while it waits. Its caller goes on after a failed creation
  // (it reports it), so a stop is not thrown from here: the table is left
  // uncreated, and the opening of new_notes that follows stops. After the
  // copy: the table swap, always let finish.
  void Execute(std::string_view command_text) override {
    if (counter_->target_requested) {
      if (MayRunLong(command_text)) return RunLong(command_text);
      // After the copy began (an online run's catch-up and cut-over): let
      // finish as a stored row is.
      return Cancellable(
          *state_, [&] { target().Execute(command_text); }, CallKind::kStore);
    }
    if (InterruptRequested()) {
      ++counter_->skipped;
      return;
    }
    try {
      Cancellable(
          *state_, [&] { target().Execute(command_text); }, CallKind::kCreate);
    } catch (const Interrupted&) {
      // Cancelled: the server may have carried the statement out before the
      // cancel reached it, and only the catalog tells.
      ++counter_->skipped;
      counter_->table_created = NewTableExists();
      return;
    }
    counter_->table_created = true;
  }

  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                                   int lock_type) override {
    const bool adds_rows = lock_type != db::adLockReadOnly;
    ThrowIfStopped();
    if (adds_rows) counter_->target_requested = true;
    auto rs = Cancellable(*state_,
                          [&] { return target().OpenRecordset(source, cursor_type, lock_type); });
    return std::make_unique<InterruptibleRecordset>(std::move(rs), adds_rows, counter_, state_);
  }

  // A transaction's statements are let finish as a stored row is.
  void BeginTrans() override {
    Cancellable(
        *state_, [&] { target().BeginTrans(); }, CallKind::kStore);
  }
  void CommitTrans() override {
    Cancellable(
        *state_, [&] { target().CommitTrans(); }, CallKind::kStore);
  }
  void CommitRetaining() override {
    Cancellable(
        *state_, [&] { target().CommitRetaining(); }, CallKind::kStore);
  }
  void RollbackTrans() override {
    Cancellable(
        *state_, [&] { target().RollbackTrans(); }, CallKind::kStore);
  }

  // A statement of the table swap (a rename, an index), which may rightly
  // take long on a big table and sends nothing until it ends, runs under the
  // long timeout, and is never cancelled.
  void RunLong(std::string_view command_text) {
    const int copy = g_copy_timeout, slow = g_long_timeout;
    if (copy == slow) return target().Execute(command_text);
    target().SetServerTimeout(slow);
    try {
      target().Execute(command_text);
    } catch (...) {
      target().SetServerTimeout(copy);
      throw;
    }
    target().SetServerTimeout(copy);
  }

  static bool MayRunLong(std::string_view sql) {
    std::string upper(sql);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* word : {"INDEX", "RENAME"}) {
      if (upper.find(word) != std::string::npos) return true;
    }
    return false;
  }

  bool NewTableExists() {
    try {
      return !target().SchemaRows(db::adSchemaTables, qeldbGlobal::kNewTable).empty();
    } catch (const db::Error&) {
      return true;  // unknown: the message then tells to drop it
    }
  }

  std::vector<std::vector<db::Value>> SchemaRows(int schema, std::string_view table) override {
    ThrowIfStopped();
    return Cancellable(*state_, [&] { return target().SchemaRows(schema, table); });
  }

 private:
  // Wakes at a stop signal; a moment later, cancels whatever call may be
  // cancelled and still runs, again and again until the connection ends.
  void Watch() {
    if (!AwaitStop(quit_[0])) return;
    const auto stopped_at = std::chrono::steady_clock::now();
    if (Readable(quit_[0], kGraceMs)) return;
    std::uint64_t cancelled_call = 0;
    std::chrono::steady_clock::time_point first_cancel;
    do {
      std::lock_guard<std::mutex> lock(state_->m);
      if (state_->running == 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (state_->running_store && now - stopped_at < kStoreAnswer) continue;
      target().Cancel();
      state_->cancelled = true;
      if (state_->calls != cancelled_call) {
        cancelled_call = state_->calls;
        first_cancel = now;
      } else if (now - first_cancel >= kCancelAnswer) {
        std::lock_guard<std::mutex> end_lock(g_end_mutex);
        if (g_end_of_unanswered_cancel)
          g_end_of_unanswered_cancel(StopSignal(), state_->running_writes);
      }
    } while (!Readable(quit_[0], kCancelEveryMs));
  }

  std::shared_ptr<StoreCounter> counter_;
  std::shared_ptr<CancelState> state_;
  int quit_[2] = {-1, -1};
  std::thread watcher_;
};

// A connection whose open a stop signal cut short: every call ends in
// Interrupted, so that the run takes the way of a stop before anything was
// changed.
class StoppedConnection : public db::ConnectionImpl {
 public:
  void Execute(std::string_view) override { ThrowIfStopped(); }
  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view, int, int) override {
    throw Interrupted(StopSignal());
  }
  void BeginTrans() override { throw Interrupted(StopSignal()); }
  void CommitTrans() override { throw Interrupted(StopSignal()); }
  void RollbackTrans() override { throw Interrupted(StopSignal()); }
  std::vector<std::vector<db::Value>> SchemaRows(int, std::string_view) override {
    throw Interrupted(StopSignal());
  }
};

// While a connection opens: at a stop signal, the open is cancelled (a wait
// on a lock of another session ends at once), again every few milliseconds
// until it returns.
class OpenWatch {
 public:
  OpenWatch() {
    if (pipe2(quit_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] {
      if (!AwaitStop(quit_[0])) return;
      do db::CancelOpens();
      while (!Readable(quit_[0], kCancelEveryMs));
    });
  }
  ~OpenWatch() {
    if (!thread_.joinable()) return;
    close(quit_[1]);
    thread_.join();
    close(quit_[0]);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

 private:
  int quit_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

std::string StopSignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "Ctrl-C";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal " + std::to_string(sig);
  }
}

void RequestStop(int sig) {
  if (g_stop_signal == 0) g_stop_signal = sig;
  const int saved = errno;
  if (g_wake[1] >= 0 && write(g_wake[1], "!", 1) < 0) {
    // full pipe: the watchers are awake already
  }
  errno = saved;
}

void PrepareStopRequests() {
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
}

int StopSignal() { return g_stop_signal; }

void SetServerTimeouts(int copy_seconds, int long_seconds) {
  g_copy_timeout = copy_seconds;
  g_long_timeout = long_seconds;
}

void SetEndOfUnansweredCancel(std::function<void(int sig, bool creating)> end) {
  std::lock_guard<std::mutex> lock(g_end_mutex);
  g_end_of_unanswered_cancel = std::move(end);
}

std::unique_ptr<db::Connection> OpenInterruptible(std::string_view connection_string,
                                                  std::shared_ptr<StoreCounter> counter) {
  auto conn = std::make_unique<db::Connection>();
  // A stop before or during the open: nothing was opened, and the run stops
  // at its first call, before anything is changed.
  if (!InterruptRequested()) {
    const OpenWatch watch;
    try {
      conn->Open(connection_string);
    } catch (const db::Error&) {
      if (!InterruptRequested()) throw;
    }
  }
  if (!conn->IsOpen())
    conn = std::make_unique<db::Connection>(std::make_unique<StoppedConnection>());
  conn->Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) -> std::unique_ptr<db::ConnectionImpl> {
    return std::make_unique<InterruptibleConnection>(std::move(inner), std::move(counter));
  });
  return conn;
}

}  // namespace qel::engine
