// The embedded engine's lock of one run at a time: one connection holds it,
// another (of this process or another) is refused and told who holds it, the
// engine's own locks stay as they were (the file is read and written beside
// it), and the lock goes with the connection that held it, or with its
// process however that ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/adodb.h"
#include "demo_db.h"
#include "support/test_support.h"

namespace qel {
namespace {

using db::RunLock;

std::unique_ptr<db::Connection> Open(const std::string& path) {
  auto conn = std::make_unique<db::Connection>();
  conn->Open(test::SqliteConnectionString(path));
  return conn;
}

void MakeNotes(const std::string& path) {
  demo::CreateNotesDatabaseWith(path, 20, [](std::int64_t i) {
    return demo::Note{i + 1, 1, 40000.0, demo::Utf16Le("n")};
  });
}

TEST(RunLockEmbedded, OneConnectionHoldsItAndTheNextIsToldWho) {
  test::TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeNotes(path);
  auto first = Open(path);
  auto second = Open(path);
  EXPECT_EQ(second->RunInProgress().state, RunLock::State::kTaken);  // nobody holds it
  ASSERT_EQ(first->LockRun(2).state, RunLock::State::kTaken);
  EXPECT_EQ(first->LockRun(2).state, RunLock::State::kTaken);  // taken again by its holder

  const RunLock refused = second->LockRun(0);
  ASSERT_EQ(refused.state, RunLock::State::kHeld);
  EXPECT_EQ(refused.holder.kind, 2);
  EXPECT_EQ(refused.holder.process, ::getpid());
  EXPECT_NE(refused.holder.since.find(" UTC"), std::string::npos) << refused.holder.since;
  EXPECT_EQ(second->RunInProgress().state, RunLock::State::kHeld);

  // The engine's own locks are not touched: both connections read and write.
  first->Execute("UPDATE notes SET ClassID = 2 WHERE NoteID = 1");
  second->Execute("UPDATE notes SET ClassID = 3 WHERE NoteID = 2");

  first.reset();  // the lock goes with its connection
  EXPECT_EQ(Open(path)->RunInProgress().state, RunLock::State::kTaken);
  const RunLock taken = second->LockRun(1);
  EXPECT_EQ(taken.state, RunLock::State::kTaken);
  second->Execute("UPDATE notes SET ClassID = 4 WHERE NoteID = 3");
}

TEST(RunLockEmbedded, AProcessKilledWithSigkillLeavesNoLock) {
  test::TempDir dir;
  const std::string path = dir.File("notes.db");
  MakeNotes(path);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    auto conn = Open(path);
    const bool taken = conn->LockRun(3).state == RunLock::State::kTaken;
    if (write(ready[1], taken ? "y" : "n", 1) != 1) _exit(2);
    for (;;) pause();
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  auto conn = Open(path);
  const RunLock held = conn->LockRun(0);
  ASSERT_EQ(held.state, RunLock::State::kHeld);
  EXPECT_EQ(held.holder.process, child);
  EXPECT_EQ(held.holder.kind, 3);
  ::kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(conn->LockRun(0).state, RunLock::State::kTaken);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace qel
