#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "DeviceWatch/FakeBus.hpp"
#include "DeviceWatch/FakeKeys.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FidoKit/MockFidoProvider.hpp"
#include "VaultKit/FakeLogind.hpp"
#include "VaultKit/Printers.hpp"
#include "VaultKit/TestSupport.hpp"
#include "VaultKit/VaultDaemon.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;

namespace {

const HIDDeviceInfo softKey{"Soft Key", 0x1050, 0x0407, 7};

// A daemon for one drive, run on a thread of the test's, with the simulated
// key, a fake volume manager and keys plugged in by the test.
class Daemon : public ::testing::Test {
 protected:
  void start(std::shared_ptr<const FidoProvider> fido, std::optional<std::string> sleepBus = std::nullopt,
             std::shared_ptr<ManualExecutor> executor = nullptr) {
    HeaderStore::write(drive.header, layout);
    VaultDaemon::Parts parts;
    parts.watcher = watcher;
    parts.sleep.busAddress = sleepBus ? *sleepBus : std::string("unix:path=/nonexistent/bus");
    if (executor) parts.coordinator = {executor, systemClock()};
    manual = std::move(executor);
    daemon = std::make_unique<VaultDaemon>(
        layout, drive.header, std::move(fido), volume,
        [this](const VaultNotice& n) {
          std::lock_guard<std::mutex> lock(mutex);
          notices.push_back(n.description());
          changed.notify_all();
        },
        std::move(parts));
    runner = std::thread([this] {
      daemon->run();
      finished = true;
    });
  }
  void TearDown() override {
    watcher->stop();  // ends the stream, and with it run()
    // On a test's own executor run() may still wait for a reply the test
    // never ran (after a failed assertion).
    while (runner.joinable() && manual && !finished) {
      manual->runAll();
      std::this_thread::yield();
    }
    if (runner.joinable()) runner.join();
  }
  // Runs the test's executor until `ready` holds (or gives up).
  bool runUntil(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      manual->runAll();
      std::this_thread::yield();
    }
    return true;
  }

  bool waitForNotice(const std::string& notice) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s,
                            [&] { return std::find(notices.begin(), notices.end(), notice) != notices.end(); });
  }
  // The state is reported only through the coordinator; ask until it is the
  // expected one (or give up).
  VaultState waitForState(const VaultState& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    VaultState s = daemon->currentState();
    while (!(s == expected) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      s = daemon->currentState();
    }
    return s;
  }

  TempDir dir;
  VaultLayout layout{dir.path() / "drive.kavri"};
  DriveFixture drive{[] {
    Policy p;
    p.requirePIN = false;
    return p;
  }()};
  std::shared_ptr<FakeVolumeManager> volume = std::make_shared<FakeVolumeManager>();
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<DeviceWatcher> watcher =
      DeviceWatcher::create(0.5, std::make_unique<FakeKeys::Source>(keys), systemClock());
  std::unique_ptr<VaultDaemon> daemon;
  std::shared_ptr<ManualExecutor> manual;
  std::thread runner;
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notices;
};

std::shared_ptr<const FidoProvider> simulatedKey() {
  return std::make_shared<MockFidoProvider>(std::nullopt, "Soft Key");
}

}  // namespace

TEST_F(Daemon, WithoutAKeyAnImageStillAttachedAtStartIsDetached) {
  volume->setAttached(volume->mountPoint);
  auto noKey = std::make_shared<HeldFidoProvider>();
  noKey->setKeyPresent(false);
  start(noKey);
  EXPECT_TRUE(waitForNotice("relocked"));
  EXPECT_EQ(waitForState(VaultState::Locked{}), VaultState(VaultState::Locked{}));
  EXPECT_EQ(volume->detaches().size(), 1u);
}

TEST_F(Daemon, WithAKeyAnAttachedImageIsAdoptedAndPullingTheKeyLocksIt) {
  volume->setAttached(volume->mountPoint);
  // The key present at start is also reported as inserted; an unlocked
  // drive ignores that.
  keys->presentAtStart("/sys/hidraw0", softKey);
  start(simulatedKey());
  EXPECT_EQ(waitForState(VaultState::Unlocked{volume->mountPoint}),
            VaultState(VaultState::Unlocked{volume->mountPoint}));
  // The key must have been seen before it can be pulled.
  while (!watcher->isAnyAttached()) std::this_thread::yield();
  keys->pull("/sys/hidraw0");
  EXPECT_TRUE(waitForNotice("relocked"));
  EXPECT_EQ(waitForState(VaultState::Locked{}), VaultState(VaultState::Locked{}));
  EXPECT_TRUE(volume->attaches().empty());
}

TEST_F(Daemon, PluggingAKeyInUnlocksAndPullingItLocks) {
  keys->presentAtStart("/sys/hidraw0", softKey);
  start(simulatedKey());
  EXPECT_TRUE(waitForNotice("unlocked"));
  EXPECT_EQ(volume->attaches().size(), 1u);
  keys->pull("/sys/hidraw0");
  EXPECT_TRUE(waitForNotice("relocked"));
  EXPECT_EQ(waitForState(VaultState::Locked{}), VaultState(VaultState::Locked{}));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(notices, (std::vector<std::string>{"awaitingTouch", "unlocked", "relocked"}));
}

// The sleep waits for the drive: logind's inhibitor goes only once the lock
// that the sleep ordered has ended.
TEST_F(Daemon, ASleepLocksTheDriveBeforeTheInhibitorIsReleased) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.started());
  keys->presentAtStart("/sys/hidraw0", softKey);
  start(simulatedKey(), bus.address());
  ASSERT_TRUE(waitForNotice("unlocked"));
  ASSERT_TRUE(logind.waitForInhibitors(1));

  volume->holdDetaches();
  logind.prepareForSleep(true);
  EXPECT_FALSE(logind.released(0, 200ms)) << "the detach has not finished";
  volume->releaseDetaches();
  EXPECT_TRUE(waitForNotice("relocked"));
  EXPECT_TRUE(logind.released(0, 10s));

  // Waking up takes a new inhibitor; a locked drive lets the next sleep go
  // on at once.
  logind.prepareForSleep(false);
  ASSERT_TRUE(logind.waitForInhibitors(2));
  logind.prepareForSleep(true);
  EXPECT_TRUE(logind.released(1, 10s));
  watcher->stop();
  runner.join();
}

// A state change already queued on the coordinator when the sleep comes (here
// a mount finishing) is not the end of the sleep's lock: the inhibitor stays
// until the detach that the sleep ordered is over.
TEST_F(Daemon, AStateChangeQueuedAheadOfTheSleepDoesNotReleaseTheInhibitor) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.started());
  auto executor = ManualExecutor::create();
  start(std::make_shared<HeldFidoProvider>(), bus.address(), executor);
  ASSERT_TRUE(runUntil([&] { return keys->watching(); }));
  ASSERT_TRUE(logind.waitForInhibitors(1));

  volume->holdAttaches();
  keys->plug("/sys/hidraw0", softKey);
  ASSERT_TRUE(runUntil([&] { return !volume->attaches().empty(); }));
  // The attach ends and its result waits on the executor, not yet handled.
  volume->releaseAttaches();
  // Wait without running the executor: running it here could handle the
  // attach's result before the check below.
  const auto attachDeadline = std::chrono::steady_clock::now() + 10s;
  while (executor->pending() < 1 && std::chrono::steady_clock::now() < attachDeadline) std::this_thread::yield();
  ASSERT_EQ(executor->pending(), 1u);

  volume->holdDetaches();
  logind.prepareForSleep(true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (executor->pending() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  settle(*executor, 1);  // mounted, then willSleep: the detach is held
  EXPECT_FALSE(logind.released(0, 200ms)) << "the detach has not finished";
  volume->releaseDetaches();
  settle(*executor);
  EXPECT_TRUE(waitForNotice("relocked"));
  EXPECT_TRUE(logind.released(0, 10s));
}
