// The lock of one run at a time as the engine asks for it: a holder that is
// a process of this machine and gone (killed, its session not yet noticed by
// the server) is waited for until the server lets its lock go; a holder
// that lives, or one of another machine, is refused at once.
#include "engine/run_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "db/adodb.h"
#include "db/provider.h"

namespace qel {
namespace {

// A connection whose run lock another process holds for the first `held`
// asks, then is let go.
class HeldLock : public db::ConnectionImpl {
 public:
  HeldLock(db::RunHolder holder, int held) : holder_(std::move(holder)), held_(held) {}
  void Execute(std::string_view) override {}
  std::unique_ptr<db::RecordsetImpl> OpenRecordset(std::string_view, int, int) override {
    return nullptr;
  }
  db::RunLock LockRun(int) override {
    ++asked;
    db::RunLock lock;
    lock.state = asked <= held_ ? db::RunLock::State::kHeld : db::RunLock::State::kTaken;
    lock.holder = holder_;
    return lock;
  }
  int asked = 0;

 private:
  db::RunHolder holder_;
  int held_;
};

std::string ThisHost() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// The process id of a child that has ended and been collected.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(RunLock, AHolderOfThisMachineThatIsGoneIsWaitedForAndOneThatLivesIsNot) {
  struct Case {
    const char* name;
    db::RunHolder holder;
    bool taken;  // the lock is had once the holder lets it go
  };
  const Case cases[] = {
      {"gone, this machine", {2, GonePid(), ThisHost(), "now"}, true},
      {"alive, this machine", {2, getpid(), ThisHost(), "now"}, false},
      {"gone, another machine", {2, GonePid(), ThisHost() + "-other", "now"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto impl = std::make_unique<HeldLock>(c.holder, 3);
    HeldLock& lock = *impl;
    db::Connection conn(std::move(impl));
    const std::optional<std::string> refusal = engine::TakeRunLock(conn, engine::RunKind::kOnline);
    EXPECT_EQ(!refusal.has_value(), c.taken) << refusal.value_or("");
    EXPECT_EQ(lock.asked, c.taken ? 4 : 1);
    if (refusal) {
      EXPECT_THAT(*refusal, ::testing::HasSubstr("another run is in progress"));
    }
  }
}

}  // namespace
}  // namespace qel
