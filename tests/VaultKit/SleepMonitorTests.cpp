/*
 * Runs SleepMonitor against a fake logind on a private bus and checks when its sleep inhibitor is
 * taken and released. Where logind is present, a test starts the fake first, then the monitor, and
 * moves on only once the fake or the counter has seen the expected step. Inhibitors are numbered
 * from 0 in the order taken, so released(1) asks about the one taken after waking.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "DeviceWatch/FakeBus.hpp"
#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "VaultKit/FakeLogind.hpp"
#include "VaultKit/SleepMonitor.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;

namespace {

// Counts will-sleep callbacks and lets the test wait for them.
struct SleepCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::function<void()> callback() {
    // The lambda keeps a bare pointer to this counter, so the counter must outlive the monitor. As
    // a fixture member it does, since the monitors are locals of the test bodies.
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
      changed.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The count is never reset, so the second sleep is awaited with 2. The predicate also catches
    // a callback that ran before the wait began.
    return changed.wait_for(lock, 10s, [&] { return count >= n; });
  }
};

class Sleep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  }
  PrivateBus bus;
  SleepCounter sleeps;
  std::shared_ptr<ManualClock> clock = ManualClock::create();
};

}  // namespace

TEST_F(Sleep, HoldsADelayInhibitorUntilTheDrivesHadTheirChanceAndTakesANewOneAfterWaking) {
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.started());
  SleepMonitor monitor(sleeps.callback(), {bus.address(), clock});
  monitor.start();
  ASSERT_TRUE(logind.waitForInhibitors(1));
  EXPECT_EQ(logind.calls(), std::vector<std::string>{"sleep/KAVRI/delay"});

  monitor.allowSleep();  // outside a sleep: keeps the inhibitor
  logind.prepareForSleep(true);
  ASSERT_TRUE(sleeps.waitFor(1));
  EXPECT_FALSE(logind.released(0, 100ms)) << "returning from the callback does not release it";
  monitor.allowSleep();
  EXPECT_TRUE(logind.released(0, 10s));

  logind.prepareForSleep(false);
  ASSERT_TRUE(logind.waitForInhibitors(2)) << "a new inhibitor for the next sleep";
  EXPECT_FALSE(logind.released(1));
  logind.prepareForSleep(true);
  ASSERT_TRUE(sleeps.waitFor(2));
  monitor.allowSleep();
  EXPECT_TRUE(logind.released(1, 10s));
}

TEST_F(Sleep, LetsTheSleepGoOnAfterLogindsLongestDelay) {
  // The limit is in microseconds: 3'000'000 is 3000 ms, so 2999 ms on the manual clock keeps the
  // inhibitor and 1 ms more releases it.
  FakeLogind logind(bus.address(), 3'000'000);
  ASSERT_TRUE(logind.started());
  SleepMonitor monitor(sleeps.callback(), {bus.address(), clock});
  monitor.start();
  ASSERT_TRUE(logind.waitForInhibitors(1));
  logind.prepareForSleep(true);
  ASSERT_TRUE(sleeps.waitFor(1));
  while (clock->scheduledCount() == 0) std::this_thread::yield();  // the bound is set right after the callback
  clock->advance(2999ms);
  EXPECT_FALSE(logind.released(0, 100ms));
  clock->advance(1ms);
  EXPECT_TRUE(logind.released(0, 10s));
}

TEST_F(Sleep, StopReleasesTheInhibitorAndEndsTheCallbacks) {
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.started());
  SleepMonitor monitor(sleeps.callback(), {bus.address(), clock});
  monitor.stop();  // before start: nothing
  monitor.start();
  ASSERT_TRUE(logind.waitForInhibitors(1));
  monitor.stop();
  EXPECT_TRUE(logind.released(0, 10s));
  // Announced after the stop, so the count must still be 0 at the end.
  logind.prepareForSleep(true);
  monitor.stop();
  EXPECT_EQ(sleeps.count, 0);
}

TEST_F(Sleep, WithoutLogindNothingIsObserved) {
  SleepMonitor onEmptyBus(sleeps.callback(), {bus.address(), clock});
  onEmptyBus.start();
  // Nothing listens at this path, so this monitor has no bus at all, while the one above has a bus
  // without logind.
  SleepMonitor nowhere(sleeps.callback(), {std::string("unix:path=/nonexistent/bus"), clock});
  nowhere.start();
  nowhere.allowSleep();
  EXPECT_EQ(sleeps.count, 0);
}
