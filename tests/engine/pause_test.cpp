// The run's control, without a run: the commands and their answers, the
// holds and the wait they make, the batch size and the rate they set.
#include "engine/pause.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/test_support.h"

namespace qel::engine {
namespace {

using ::testing::HasSubstr;

// The commands run in turn on one control, so the checks after the loop also show that a refused
// command changes nothing: 100001 leaves the batch size at 20, and "x" leaves the rate at 7.
TEST(RunControl, CommandsAnswerAndSetWhatTheBatchesUse) {
  RunControl control;
  control.SetKind(true, false);
  // The second number counts as rows already done, which is where the 100 of 1000 (10%) in the
  // status comes from, though no batch is stored here.
  control.SetTotal(1000, 100);
  RateLimiter given(50);
  struct Case {
    std::string command, answer;
  };
  for (const Case& c : std::vector<Case>{
           {"batch-size 20", "batch-size: 20 rows from the next batch"},
           {"batch-size 100001", "error: batch-size takes"},
           {"max-rate 7", "max-rate: 7 rows/s"},
           {" max-rate  x", "error: max-rate takes"},
           {"cut-over", "error: cut-over is for convert --online"},
           {"pause now", "error: the commands are"},
       }) {
    EXPECT_THAT(control.Command(c.command), HasSubstr(c.answer)) << c.command;
  }
  // The size set by command wins over the 500 the caller would have used.
  EXPECT_EQ(control.BatchRows(500), 20);
  // The limiter passed in, at 50 rows a second, is what the run was started with. After max-rate 7
  // the control returns one of its own in its place.
  RateLimiter* limiter = control.Limiter(&given);
  ASSERT_NE(limiter, nullptr);
  EXPECT_NE(limiter, &given);
  EXPECT_EQ(limiter->rate(), 7);
  EXPECT_THAT(control.Command("max-rate 0"), HasSubstr("no limit"));
  // A rate of 0 lifts the limit altogether: the result is null, not a return to the given limiter.
  EXPECT_EQ(control.Limiter(&given), nullptr);
  const std::string status = control.Status();
  EXPECT_THAT(status, HasSubstr("rows: 100 of 1000 (10%)"));
  EXPECT_THAT(status, HasSubstr("batch-size: 20"));
  EXPECT_THAT(status, HasSubstr("held by: nothing"));
}

// The first flag of SetKind says whether rows go in batches, the second whether the run is online.
// A row-by-row run refuses the command, so its size stays 1; an online one takes cut-over and
// remembers that it was asked.
TEST(RunControl, RowByRowRefusesABatchSizeAndAnOfflineRunACutOver) {
  RunControl control;
  control.SetKind(false, false);
  EXPECT_THAT(control.Command("batch-size 5"), HasSubstr("one at a time"));
  EXPECT_EQ(control.BatchRows(1), 1);
  EXPECT_FALSE(control.CutOverAsked());
  RunControl online;
  online.SetKind(true, true);
  EXPECT_THAT(online.Command("cut-over"), HasSubstr("cut-over: taken"));
  EXPECT_TRUE(online.CutOverAsked());
}

// A hold keeps BeforeBatch waiting (it says so, and another thread sees it
// wait) until it is let go; status says paused meanwhile, and the notes
// tell the wait.
TEST(RunControl, BeforeBatchWaitsWhileHeldAndGoesOnWhenLetGo) {
  RunControl control;
  std::mutex mutex;
  std::vector<std::string> notes;
  // Looks for a text in the notes under the lock, because the copier's thread adds notes while
  // this one searches them.
  const auto told = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(notes.begin(), notes.end(),
                       [&](const std::string& n) { return n.find(text) != std::string::npos; });
  };
  control.ShowOn(
      [&](const std::string& n) {
        std::lock_guard<std::mutex> lock(mutex);
        notes.push_back(n);
      },
      {});
  control.SetTotal(10);
  control.Stored(2);
  // The hold is set before the copier starts, so its first BeforeBatch is sure to meet it. The 2
  // rows are those given to Stored just above.
  EXPECT_THAT(control.Command("pause"), HasSubstr("paused at 2 rows"));
  std::atomic<bool> through{false};
  std::thread copier([&] {
    control.BeforeBatch();
    through = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the copier says it is waiting, for 30 seconds at most; if the note never comes,
  // the check after the loop reports it.
  while (!told("convert: paused in the copy") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(told("convert: paused in the copy: the command pause"));
  EXPECT_FALSE(through);
  EXPECT_THAT(control.Status(), HasSubstr("time left: paused"));
  EXPECT_THAT(control.Status(), HasSubstr("held by: the command pause"));
  // Has to come before the join: the copier is still inside BeforeBatch and ends only once the
  // hold is let go.
  control.Command("resume");
  copier.join();
  EXPECT_TRUE(through);
  EXPECT_TRUE(told("control socket: pause"));
  EXPECT_TRUE(told("convert: the copy goes on after a pause of"));
}

// The file alone makes and ends the hold, without any command: BeforeBatch passes at once while
// there is no file, waits once it exists, and goes on after it is removed.
TEST(RunControl, ThePauseFileHoldsWhileItExists) {
  test::TempDir dir;
  const std::string file = dir.File("pause");
  RunControl control(file);
  control.BeforeBatch();  // no file: no wait
  std::ofstream(file).put('x');
  std::atomic<bool> through{false};
  std::thread copier([&] {
    control.BeforeBatch();
    through = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the hold to show, with the same kind of time limit, before checking that the copier
  // has not got through.
  while (control.Holds().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(control.Holds().size(), 1u);
  EXPECT_THAT(control.Holds()[0], HasSubstr("the pause file " + file + " exists"));
  EXPECT_FALSE(through);
  // This takes the place of the resume command; the copier has to notice by itself that the file
  // is gone, or the join would not return.
  std::filesystem::remove(file);
  copier.join();
  EXPECT_TRUE(through);
  EXPECT_TRUE(control.Holds().empty());
}

}  // namespace
}  // namespace qel::engine
