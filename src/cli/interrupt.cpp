#include "cli/interrupt.h"

#include <signal.h>

#include <utility>

namespace qel::cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

class InterruptibleRecordset : public db::RecordsetWrapper {
 public:
  InterruptibleRecordset(std::unique_ptr<db::RecordsetImpl> inner, bool adds_rows,
                         std::shared_ptr<StoreCounter> counter)
      : RecordsetWrapper(std::move(inner)), adds_rows_(adds_rows), counter_(std::move(counter)) {}

  void Update() override {
    target().Update();
    if (!adds_rows_) return;
    ++counter_->stored;
    if (InterruptRequested()) throw Interrupted();
  }

 private:
  bool adds_rows_;
  std::shared_ptr<StoreCounter> counter_;
};

class InterruptibleConnection : public db::ConnectionWrapper {
 public:
  InterruptibleConnection(std::unique_ptr<db::ConnectionImpl> inner,
                          std::shared_ptr<StoreCounter> counter)
      : ConnectionWrapper(std::move(inner)), counter_(std::move(counter)) {}

  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view source, int cursor_type,
                                                   int lock_type) override {
    const bool adds_rows = lock_type != db::adLockReadOnly;
    if (adds_rows) counter_->target_requested = true;
    if (InterruptRequested()) throw Interrupted();
    return std::make_unique<InterruptibleRecordset>(
        target().OpenRecordset(source, cursor_type, lock_type), adds_rows, counter_);
  }

 private:
  std::shared_ptr<StoreCounter> counter_;
};

}  // namespace

void CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

bool InterruptRequested() { return g_interrupted != 0; }

std::unique_ptr<db::Connection> OpenInterruptible(std::string_view connection_string,
                                                  std::shared_ptr<StoreCounter> counter) {
  auto conn = std::make_unique<db::Connection>();
  conn->Open(connection_string);
  conn->Wrap([&](std::unique_ptr<db::ConnectionImpl> inner) -> std::unique_ptr<db::ConnectionImpl> {
    return std::make_unique<InterruptibleConnection>(std::move(inner), std::move(counter));
  });
  return conn;
}

}  // namespace qel::cli
