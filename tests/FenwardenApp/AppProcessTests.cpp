// The real program. It starts the real guard, whose clean-up acts on every
// drive image of the machine once the program has ended, so these tests run
// under the shared lock of the tests that attach drives (label "root").
#include <signal.h>

#include <QProcess>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "VolumeKit/GuardCleanup.hpp"

namespace kavri {
namespace {

// The first instance runs and holds the lock (the guard's query sees it from
// here), a second one ends at once, and the first quits on each termination
// signal through the quit path.
class AppProcess : public ::testing::TestWithParam<int> {};

TEST_P(AppProcess, ASecondInstanceExitsAtOnceAndTheFirstQuitsOnASignal) {
  const auto lock = GuardCleanup::appInstanceLockURL();
  QProcess first;
  first.start(QStringLiteral(KAVRI_APP_EXECUTABLE), {});
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(test::processUntil([&] { return GuardCleanup::appIsRunning(lock); }));

  QProcess second;
  second.start(QStringLiteral(KAVRI_APP_EXECUTABLE), {});
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(GuardCleanup::appIsRunning(lock));

  ::kill(static_cast<pid_t>(first.processId()), GetParam());
  ASSERT_TRUE(first.waitForFinished(30000));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_FALSE(GuardCleanup::appIsRunning(lock));
}

INSTANTIATE_TEST_SUITE_P(Signals, AppProcess, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

}  // namespace
}  // namespace kavri
