#include "FenwardenApp/GuardLauncher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "FenwardenCore/Concurrency/ManualExecutor.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every start; a test ends the running guard with exit().
class FakeStarter final : public GuardStarter {
 public:
  struct Start {
    fs::path executable;
    std::vector<std::string> arguments;
  };
  std::vector<Start> starts;
  std::function<void()> onExit;
  bool failNext = false;

  std::unique_ptr<GuardProcess> start(const fs::path& executable, const std::vector<std::string>& arguments,
                                      std::function<void()> exitHandler) override {
    starts.push_back({executable, arguments});
    if (failNext) {
      failNext = false;
      return nullptr;
    }
    onExit = std::move(exitHandler);
    return std::make_unique<GuardProcess>();
  }
  void exit() {
    auto handler = std::move(onExit);
    onExit = nullptr;
    ASSERT_TRUE(handler) << "no guard is running";
    handler();
  }
};

class GuardLauncherTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::shared_ptr<ManualExecutor> main = ManualExecutor::create();
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::optional<fs::path> guardPath = fs::path("/opt/kavri/libexec/KavriGuard");
  std::shared_ptr<GuardLauncher> launcher =
      GuardLauncher::create(main, clock, starter, [this] { return guardPath; }, 4242);

  // The guard exits, the 2-second pause passes, the restart runs.
  void exitAndWait(std::chrono::seconds pause = 2s) {
    starter->exit();
    clock->advance(pause);
    main->runAll();
  }
};

TEST_F(GuardLauncherTest, StartsTheGuardWithTheApplicationsProcessId) {
  launcher->launch();
  ASSERT_EQ(starter->starts.size(), 1u);
  EXPECT_EQ(starter->starts[0].executable, *guardPath);
  EXPECT_EQ(starter->starts[0].arguments, std::vector<std::string>{"4242"});
  EXPECT_TRUE(launcher->running());
  launcher->launch();  // already running: nothing
  EXPECT_EQ(starter->starts.size(), 1u);
}

TEST_F(GuardLauncherTest, RestartsTwoSecondsAfterAnExit) {
  launcher->launch();
  starter->exit();
  EXPECT_FALSE(launcher->running());
  clock->advance(1999ms);
  main->runAll();
  EXPECT_EQ(starter->starts.size(), 1u);
  clock->advance(1ms);
  main->runAll();
  EXPECT_EQ(starter->starts.size(), 2u);
  EXPECT_TRUE(launcher->running());
}

TEST_F(GuardLauncherTest, GivesUpAfterFiveStartsInAMinute) {
  launcher->launch();
  for (int i = 0; i < 4; ++i) exitAndWait();
  EXPECT_EQ(starter->starts.size(), 5u);
  // The fifth exits: the sixth start within 60 seconds is refused, and
  // nothing retries later.
  exitAndWait();
  EXPECT_EQ(starter->starts.size(), 5u);
  EXPECT_FALSE(launcher->running());
  clock->advance(10min);
  main->runAll();
  EXPECT_EQ(starter->starts.size(), 5u);
  EXPECT_EQ(clock->scheduledCount(), 0u);
}

TEST_F(GuardLauncherTest, StartsOlderThanAMinuteNoLongerCount) {
  launcher->launch();
  // A guard that exits every few minutes is restarted indefinitely.
  for (int i = 0; i < 12; ++i) {
    clock->advance(3min);
    exitAndWait();
  }
  EXPECT_EQ(starter->starts.size(), 13u);
  EXPECT_TRUE(launcher->running());
}

TEST_F(GuardLauncherTest, AStartExactlySixtySecondsOldNoLongerCounts) {
  launcher->launch();                          // t = 0
  for (int i = 0; i < 4; ++i) exitAndWait();   // t = 2, 4, 6, 8: five starts
  EXPECT_EQ(starter->starts.size(), 5u);
  clock->advance(50s);                         // t = 58
  exitAndWait();                               // t = 60: the first start is exactly 60 s old
  EXPECT_EQ(starter->starts.size(), 6u);
}

TEST_F(GuardLauncherTest, NothingStartsOnceQuittingHasBegun) {
  launcher->launch();
  starter->exit();
  // Stopped during the 2-second pause: the pending restart does nothing.
  launcher->setStopped(true);
  clock->advance(2s);
  main->runAll();
  EXPECT_EQ(starter->starts.size(), 1u);
  launcher->launch();
  EXPECT_EQ(starter->starts.size(), 1u);
}

TEST_F(GuardLauncherTest, AMissingGuardStartsNothing) {
  guardPath.reset();
  launcher->launch();
  EXPECT_TRUE(starter->starts.empty());
  EXPECT_TRUE(launcher->recentStarts().empty());
}

TEST_F(GuardLauncherTest, AFailedStartCountsAndIsNotRetried) {
  starter->failNext = true;
  launcher->launch();
  EXPECT_EQ(starter->starts.size(), 1u);
  EXPECT_FALSE(launcher->running());
  EXPECT_EQ(launcher->recentStarts().size(), 1u);
  clock->advance(1min);
  main->runAll();
  EXPECT_EQ(starter->starts.size(), 1u);
}

TEST(GuardLauncherWait, ReturnsAtOnceWithoutAnEarlierGuard) {
  const fs::path lock = test::scratchFolder("guardwait") / "sub" / ".kavri-guard.lock";
  GuardLauncher::waitForPreviousGuard(std::chrono::hours(1), lock);
  EXPECT_TRUE(fs::exists(lock));
}

TEST(GuardLauncherWait, GoesOnAfterTheTimeoutWhileAnEarlierGuardHoldsItsLock) {
  const fs::path lock = test::scratchFolder("guardwait") / ".kavri-guard.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  GuardLauncher::waitForPreviousGuard(std::chrono::milliseconds(250), lock);
  // The earlier guard keeps its lock.
  const int probe = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
  ::close(fd);
}

// The real starter runs the real guard as a child. It is given an argument it
// refuses (so it never starts its clean-up, which would act on every drive
// of the machine), exits, and the exit handler runs on the main thread.
TEST(GuardLauncherProcess, TheInstalledGuardRunsAsAChildAndItsExitIsSeen) {
  const auto guard = GuardLauncher::installedGuard();
  ASSERT_TRUE(guard.has_value());
  auto starter = makeQProcessGuardStarter();
  bool exited = false;
  auto process = starter->start(*guard, {"1"}, [&] { exited = true; });
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(test::processUntil([&] { return exited; }));
  EXPECT_EQ(starter->start("/nonexistent/KavriGuard", {"1"}, [] {}), nullptr);
}

}  // namespace
}  // namespace kavri
