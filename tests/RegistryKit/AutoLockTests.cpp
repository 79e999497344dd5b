// The registry's reactions to the world: key insertion and removal, sleep,
// the screen lock, idleness, an external unmount, the panic shortcut and
// quitting.
#include <gtest/gtest.h>

#include <thread>

#include "DeviceWatch/FakeBus.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "RegistryKit/PartitionLimitFlow.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "VaultKit/FakeLogind.hpp"
#include "VaultKit/SleepMonitor.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;

namespace {

class AutoLock : public RegistryTest {
 protected:
  Policy withGrace(std::int64_t seconds, bool lockOnSleep = true) {
    Policy p = defaultPolicy();
    p.gracePeriodSec = seconds;
    p.lockOnSleep = lockOnSleep;
    return p;
  }
  bool locked(std::size_t i) { return rig.state(i).is<VaultState::Locked>(); }
  bool unlocked(std::size_t i) { return rig.state(i).is<VaultState::Unlocked>(); }
};

}  // namespace

TEST_F(AutoLock, InsertingTheKeyUnlocksTheOneDriveAndOpensIt) {
  addDrive("Work");
  startRegistry();
  rig.registry->handleInsert();
  rig.settle();
  EXPECT_TRUE(unlocked(0)) << rig.state(0).description();
  const auto lines = rig.ui->lines();
  EXPECT_TRUE(rig.ui->saw("waitTouch Work"));
  EXPECT_TRUE(rig.ui->saw("open /media/test/" + drives[0].layout.root.stem().string()));
  EXPECT_EQ(rig.ui->notices(), (std::vector<std::string>{"Work: awaitingTouch", "Work: unlocked"}));
  EXPECT_FALSE(rig.item(0)->openInFinderOnUnlock) << "opened once";
}

TEST_F(AutoLock, ADriveWithAPINIsAskedForItWhenTheKeyNeedsIt) {
  keyPIN = "1234";
  Policy p = defaultPolicy();
  p.requirePIN = true;
  addDrive("Secret", p);
  startRegistry();
  rig.ui->answerPIN("1234");
  rig.registry->handleInsert();
  rig.settle();
  EXPECT_TRUE(unlocked(0)) << rig.state(0).description();
  EXPECT_FALSE(rig.ui->saw("waitTouch Secret")) << "the registry shows no touch window for a PIN drive";
  EXPECT_TRUE(rig.ui->saw("requestPIN Secret"));
  EXPECT_EQ(key->pinRetries(), 8);
}

// One input changes one outcome: whether inserting a key starts an unlock.
TEST_F(AutoLock, WhenAnInsertionStartsAnUnlock) {
  struct Case {
    const char* name;
    bool unlockOnInsert = true;
    int drivesRegistered = 1;
    bool alreadyUnlocked = false;
    bool promptUp = false;
    bool starts = true;
  };
  const std::vector<Case> cases{
      {"the usual case"},
      {"setting off", false, 1, false, false, false},
      {"two drives", true, 2, false, false, false},
      {"drive not locked", true, 1, true, false, false},
      {"a prompt is up", true, 1, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir where;
    RegistryRig fresh(where.path());
    auto soft = softkey::SoftKey::plugIn();
    std::vector<std::string> paths;
    for (int i = 0; i < c.drivesRegistered; ++i) {
      paths.push_back(makeDrive(where.path(), "c0000000-0000-4000-8000-00000000000" + std::to_string(i), "D", defaultPolicy(), soft)
                          .layout.root.string());
    }
    fresh.settings->setStrings("vaultPaths", paths);
    fresh.settings->setBoolean("unlockOnInsert", c.unlockOnInsert);
    fresh.make()->start();
    fresh.settle();
    if (c.alreadyUnlocked) {
      fresh.item(0)->coordinator()->send(VaultEvent::KeyInserted{});
      fresh.settle();
    }
    fresh.ui->setPresenting(c.promptUp);
    fresh.ui->take();
    fresh.registry->handleInsert();
    fresh.settle();
    EXPECT_EQ(fresh.ui->saw("waitTouch D"), c.starts);
    EXPECT_EQ(fresh.item(0)->openInFinderOnUnlock, false);
    const bool unlockedNow = fresh.state(0).is<VaultState::Unlocked>();
    EXPECT_EQ(unlockedNow, c.starts || c.alreadyUnlocked);
  }
}

TEST_F(AutoLock, TheFirstDriveWaitingForAKeyBeginsItsUnlockAndTheSecondKeepsWaiting) {
  addDrive("One");
  addDrive("Two");
  startRegistry();
  key->unplug();
  rig.item(0)->unlock(false);
  rig.item(1)->unlock(true);
  rig.settle();
  ASSERT_TRUE(rig.item(0)->waitingForKey);
  ASSERT_TRUE(rig.item(1)->waitingForKey);
  EXPECT_TRUE(rig.ui->saw("waitInsert One"));
  key = softkey::SoftKey::plugIn();  // another key: the unlock it begins fails, which is not what is tested
  rig.registry->handleInsert();
  rig.settle();
  EXPECT_FALSE(rig.item(0)->waitingForKey);
  EXPECT_TRUE(rig.item(1)->waitingForKey) << "only the first begins";
  EXPECT_TRUE(rig.item(1)->pendingReadOnly);
  rig.registry->handleRemove();
  rig.settle();
  EXPECT_FALSE(rig.item(1)->waitingForKey) << "a removal clears every wait";
}

TEST_F(AutoLock, PullingTheKeyLocksAtOnceOrAfterTheGracePeriod) {
  addDrive("Now", withGrace(0));
  addDrive("Later", withGrace(30));
  startRegistry();
  unlockDrive(0);
  unlockDrive(1);
  rig.registry->handleRemove();
  rig.settle();
  EXPECT_TRUE(locked(0)) << rig.state(0).description();
  EXPECT_TRUE(rig.state(1).is<VaultState::GracePeriod>()) << rig.state(1).description();
  EXPECT_TRUE(rig.ui->saw("dismiss"));

  // Back in time: the drive stays.
  rig.clock->advance(29s);
  rig.registry->handleInsert();
  rig.settle();
  EXPECT_TRUE(unlocked(1)) << rig.state(1).description();
  rig.clock->advance(5s);
  rig.settle();
  EXPECT_TRUE(unlocked(1));

  // Not back: it locks when the time is up.
  rig.registry->handleRemove();
  rig.settle();
  rig.clock->advance(30s);
  rig.settle();
  EXPECT_TRUE(locked(1)) << rig.state(1).description();
  EXPECT_FALSE(rig.volumes->attached(drives[1].layout.containerURL()));
}

TEST_F(AutoLock, SleepLocksWhatLocksOnSleepAndThenLetsTheSleepGoOn) {
  addDrive("Sleepy", withGrace(0, true));
  addDrive("Awake", withGrace(0, false));
  startRegistry();
  unlockDrive(0);
  unlockDrive(1);
  rig.volumes->setBusy(drives[0].layout.containerURL(), false);
  bool settled = false;
  rig.registry->handleSleep([&] {
    settled = true;
    // By now the drive that locks on sleep is locked and its image gone.
    EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
  });
  rig.settle();
  EXPECT_TRUE(settled);
  EXPECT_TRUE(locked(0));
  EXPECT_FALSE(rig.volumes->attached(drives[0].layout.containerURL()));
  EXPECT_TRUE(unlocked(1));
}

// The wait for a lock under way watches the drives' states; once the sleep
// went on, nothing of that wait may stay behind, its answer least of all.
TEST_F(AutoLock, ASettledSleepLetsGoOfItsAnswer) {
  addDrive("Sleepy", withGrace(0, true));
  startRegistry();
  unlockDrive(0);
  auto heldByTheAnswer = std::make_shared<int>(0);
  bool settled = false;
  rig.registry->handleSleep([&settled, heldByTheAnswer] { settled = true; });
  rig.settle();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(locked(0)) << rig.state(0).description();
  EXPECT_EQ(heldByTheAnswer.use_count(), 1);
}

// Wired to logind: the sleep inhibitor is released only once the drive that
// locks on sleep has locked.
TEST_F(AutoLock, LogindsSleepWaitsForTheDrivesLock) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.started());
  rig.parts.watchers.sleep = [&](std::function<void()> onWillSleep) {
    return std::make_shared<SleepMonitor>(std::move(onWillSleep), SleepMonitor::Options{bus.address(), nullptr});
  };
  addDrive("Sleepy");
  startRegistry();
  unlockDrive(0);
  ASSERT_TRUE(logind.waitForInhibitors(1));

  logind.prepareForSleep(true);
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (rig.executor->pending() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GT(rig.executor->pending(), 0u) << "the sleep reached the main executor";
  EXPECT_FALSE(logind.released(0)) << "nothing has locked yet";
  ASSERT_TRUE(rig.runUntil([&] { return locked(0) && logind.released(0); })) << rig.state(0).description();
  EXPECT_FALSE(rig.volumes->attached(drives[0].layout.containerURL()));
}

TEST_F(AutoLock, SleepWithNothingToLockGoesOnAtOnce) {
  startRegistry();
  bool settled = false;
  rig.registry->handleSleep([&] { settled = true; });
  rig.settle();
  EXPECT_TRUE(settled);
}

TEST_F(AutoLock, TheScreenLockLocksOnlyDrivesThatLockOnSleep) {
  addDrive("Sleepy", withGrace(0, true));
  addDrive("Awake", withGrace(0, false));
  startRegistry();
  unlockDrive(0);
  unlockDrive(1);
  rig.registry->lockAllMounted();
  rig.settle();
  EXPECT_TRUE(locked(0));
  EXPECT_TRUE(unlocked(1));
}

TEST_F(AutoLock, IdleLockingFiresAtTheFirstTestThatReachesTheConfiguredMinutes) {
  addDrive("Work");
  rig.settings->setInteger("idleLockMinutes", 15);
  startRegistry();
  unlockDrive(0);
  rig.idle->store(899.0);
  rig.clock->advance(30s);
  rig.settle();
  EXPECT_TRUE(unlocked(0)) << "899 seconds are not yet 15 minutes";
  rig.idle->store(900.0);
  rig.clock->advance(30s);
  rig.settle();
  EXPECT_TRUE(locked(0)) << rig.state(0).description();
}

TEST_F(AutoLock, IdleLockingOffOrAbsurdNeverLocks) {
  addDrive("Work");
  startRegistry();
  unlockDrive(0);
  rig.idle->store(1e12);
  for (std::int64_t minutes : {std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::max()}) {
    rig.settings->setInteger("idleLockMinutes", minutes);
    rig.clock->advance(30s);
    rig.settle();
    EXPECT_TRUE(unlocked(0)) << minutes;
  }
}

TEST_F(AutoLock, AnExternalUnmountLocksOnlyTheDriveWhoseImageIsGone) {
  addDrive("Ejected");
  addDrive("Kept");
  startRegistry();
  unlockDrive(0);
  unlockDrive(1);
  rig.volumes->setAttached(drives[0].layout.containerURL(), std::nullopt);
  rig.registry->handleUnmount("/media/test/whatever");
  rig.settle();
  EXPECT_TRUE(locked(0));
  EXPECT_TRUE(unlocked(1));
  EXPECT_TRUE(rig.ui->saw("notify Ejected: relocked"));
}

// Fault (seen beside a CPU load): the placeholder's going, which makes way
// for a drive, was answered only once the drive had mounted; its status,
// read before the mount, locked the drive just opened ("relocked").
TEST_F(AutoLock, AVolumeThatGoesWhileADriveMountsLeavesThatDriveOpen) {
  addDrive("Work");
  startRegistry();
  rig.volumes->holdAttaches();
  rig.item(0)->coordinator()->send(VaultEvent::KeyInserted{});
  for (int i = 0; i < 10000 && !rig.volumes->waitUntilAttachHeld(std::chrono::seconds(0)); ++i) {
    rig.executor->runAll();
    rig.executor->waitForTask(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(rig.volumes->waitUntilAttachHeld(std::chrono::seconds(0)));
  settle(*rig.executor, 1);
  ASSERT_TRUE(rig.state(0).is<VaultState::Mounting>()) << rig.state(0).description();

  // The status is read now, and answers after the mount.
  std::vector<std::function<void()>> held;
  setThreadStarterForTesting([&](std::function<void()> body) { held.push_back(std::move(body)); });
  rig.registry->handleUnmount("/media/test/placeholder");
  setThreadStarterForTesting({});
  rig.volumes->releaseAttaches();
  settle(*rig.executor, static_cast<int>(held.size()));
  ASSERT_TRUE(unlocked(0)) << rig.state(0).description();
  // What it reads is what was there before the mount.
  const auto bundle = drives[0].layout.containerURL();
  const auto mount = rig.volumes->attached(bundle);
  rig.volumes->setAttached(bundle, std::nullopt);
  for (auto& body : held) body();
  rig.volumes->setAttached(bundle, mount);
  rig.settle();
  EXPECT_TRUE(unlocked(0)) << rig.state(0).description();
  EXPECT_FALSE(rig.ui->saw("notify Work: relocked"));
}

// A status query that fails says nothing about the drive: it stays as it is
// (its key held, its volume mounted) until a later unmount checks again.
TEST_F(AutoLock, AnUnreadableImageStatusLeavesTheDriveAsItIs) {
  addDrive("Work");
  startRegistry();
  unlockDrive(0);
  rig.volumes->failStatus(drives[0].layout.containerURL(), true);
  rig.registry->handleUnmount("/media/usb");
  rig.settle();
  EXPECT_TRUE(unlocked(0)) << rig.state(0).description();

  rig.volumes->failStatus(drives[0].layout.containerURL(), false);
  rig.volumes->setAttached(drives[0].layout.containerURL(), std::nullopt);
  rig.registry->handleUnmount("/media/usb");
  rig.settle();
  EXPECT_TRUE(locked(0));
}

TEST_F(AutoLock, ADriveBeingResizedIsNotTakenAsUnmounted) {
  addDrive("Work");
  startRegistry();
  unlockDrive(0);
  rig.registry->partitionLimit().beginResize(drives[0].header.vaultID);
  rig.volumes->setAttached(drives[0].layout.containerURL(), std::nullopt);
  rig.registry->handleUnmount("/media/test/Work");
  rig.settle();
  EXPECT_TRUE(unlocked(0));
}

// The panic shortcut locks every mounted drive now, whatever its grace
// period; a drive whose lock is already pending is left to its retries.
TEST_F(AutoLock, PanicLocksMountedDrivesAtOnce) {
  addDrive("Graceful", withGrace(30));
  addDrive("Stuck");
  startRegistry();
  unlockDrive(0);
  unlockDrive(1);
  rig.volumes->setBusy(drives[1].layout.containerURL(), true, true);
  rig.item(1)->lock();
  rig.settle();
  ASSERT_TRUE(rig.ui->answerQuestion(true));  // close them and lock
  rig.settle();
  // The forced detaches pause between attempts.
  while (rig.state(1).is<VaultState::ForceDetaching>() && rig.clock->untilNextTimer()) {
    rig.clock->advance(*rig.clock->untilNextTimer());
    rig.settle();
  }
  ASSERT_TRUE(rig.state(1).is<VaultState::LockPending>()) << rig.state(1).description();
  rig.volumes->takeCalls();

  rig.registry->panicLock();
  rig.settle();
  EXPECT_TRUE(locked(0)) << rig.state(0).description();
  EXPECT_TRUE(rig.state(1).is<VaultState::LockPending>());
  for (const auto& call : rig.volumes->calls()) {
    if (call.what != "isAttached") {
      EXPECT_NE(call.bundle, drives[1].layout.containerURL()) << call.what;
    }
  }
}

TEST_F(AutoLock, QuittingDetachesEachMountedDriveAndLeavesAStuckOneToTheGuard) {
  addDrive("Free");
  addDrive("Stuck");
  addDrive("Locked");
  startRegistry();
  unlockDrive(0);
  unlockDrive(1);
  rig.volumes->setBusy(drives[1].layout.containerURL(), true, true);
  rig.volumes->takeCalls();
  const auto noticesBefore = rig.ui->notices();
  bool done = false;
  rig.registry->lockAllForQuit([&] { done = true; });
  rig.settle();
  EXPECT_TRUE(done);
  std::vector<std::string> calls;
  for (const auto& c : rig.volumes->calls()) calls.push_back(c.what + " " + c.bundle.parent_path().stem().string());
  const auto name = [&](std::size_t i) { return drives[i].layout.root.stem().string(); };
  EXPECT_EQ(calls, (std::vector<std::string>{"isAttached " + name(0), "detach " + name(0), "isAttached " + name(1),
                                             "detach " + name(1), "forceDetach " + name(1), "isAttached " + name(2)}));
  EXPECT_TRUE(rig.volumes->attached(drives[1].layout.containerURL())) << "left to the guard";
  EXPECT_TRUE(unlocked(0)) << "quitting publishes nothing";
  EXPECT_EQ(rig.ui->notices(), noticesBefore);
  EXPECT_EQ(rig.registry->lastError.get(), std::nullopt);
}

// An unlock whose attach is under way when the quit begins (held here) is
// locked once the attach completes, and the quit answers only then; a key
// inserted meanwhile starts nothing.
TEST_F(AutoLock, QuittingWhileADriveAttachesAnswersOnlyOnceItIsDetachedAgain) {
  addDrive("Work");
  startRegistry();
  const auto bundle = drives[0].layout.containerURL();
  rig.volumes->holdAttaches();
  rig.registry->handleInsert();
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  while (!rig.volumes->waitUntilAttachHeld(0s)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the attach never began";
    rig.executor->runAll();
    std::this_thread::yield();
  }
  settle(*rig.executor, 1);
  ASSERT_TRUE(rig.state(0).is<VaultState::Mounting>()) << rig.state(0).description();

  bool done = false;
  rig.registry->lockAllForQuit([&] { done = true; });
  settle(*rig.executor, 1);
  EXPECT_FALSE(done) << "the quit answered while an attach was under way";
  rig.registry->handleInsert();
  rig.volumes->releaseAttaches();
  rig.settle();
  EXPECT_TRUE(done);
  EXPECT_FALSE(rig.volumes->attached(bundle)) << "the drive stayed mounted after the quit";
  EXPECT_TRUE(locked(0)) << rig.state(0).description();
  EXPECT_EQ(volumeCalls("attach").size(), 1u) << "an unlock started during the quit";
}

TEST_F(AutoLock, NoUnlockStartsOnceTheQuitBegan) {
  addDrive("Work");
  startRegistry();
  bool done = false;
  rig.registry->lockAllForQuit([&] { done = true; });
  rig.settle();
  ASSERT_TRUE(done);
  rig.registry->handleInsert();
  rig.item(0)->unlock(false);
  rig.item(0)->beginUnlock(false);
  rig.settle();
  EXPECT_TRUE(volumeCalls("attach").empty());
  EXPECT_TRUE(locked(0)) << rig.state(0).description();
}

TEST_F(AutoLock, QuittingWithOnlyThePlaceholderDetachesItAndNothingElse) {
  addDrive("Locked");
  startRegistry();
  ASSERT_TRUE(rig.registry->placeholderMount());
  rig.volumes->takeCalls();
  bool done = false;
  rig.registry->lockAllForQuit([&] { done = true; });
  rig.settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(rig.volumes->calls(),
            (std::vector<FakeVolumes::Call>{{"forceDetach", "/media/test/placeholder"},
                                             {"isAttached", drives[0].layout.containerURL()}}));
  EXPECT_FALSE(rig.registry->placeholderMount());
}

// The placeholder never held the user's files: its detach starts no
// thumbnail reset, while the drive's own still does.
TEST_F(AutoLock, ThePlaceholderLeavesWithoutAThumbnailReset) {
  addDrive("Work");
  startRegistry();
  ASSERT_TRUE(rig.registry->placeholderMount());
  unlockDrive(0);
  EXPECT_EQ(rig.volumes->scratchDetaches(), (std::vector<std::filesystem::path>{"/media/test/placeholder"}));
  rig.item(0)->lock();
  rig.settle();
  EXPECT_TRUE(locked(0));
  EXPECT_EQ(rig.volumes->scratchDetaches().size(), 1u) << "the drive's image is no scratch volume";
}

// The placeholder leaves the drive's mount point before every attach, and a
// drive that locks again asks for it back.
TEST_F(AutoLock, ThePlaceholderMakesWayForEachUnlockAndReturnsAfterTheLock) {
  addDrive("Work");
  startRegistry();
  ASSERT_TRUE(rig.registry->placeholderMount());
  rig.volumes->takeCalls();
  unlockDrive(0);
  const auto calls = rig.volumes->takeCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], (FakeVolumes::Call{"forceDetach", "/media/test/placeholder"}));
  EXPECT_EQ(calls[1], (FakeVolumes::Call{"attach", drives[0].layout.containerURL()}));
  EXPECT_FALSE(rig.registry->placeholderMount());
  rig.item(0)->lock();
  rig.settle();
  EXPECT_TRUE(locked(0));
  EXPECT_EQ(rig.placeholderAsks.size(), 2u);
  EXPECT_TRUE(rig.registry->placeholderMount());
}

// Fault (seen beside a CPU load): two drives unlocking at once each detached
// the placeholder by its device, and the later detach, once the first had
// freed that loop, could take the drive set up on it meanwhile. They share
// one detach, and both open.
TEST_F(AutoLock, TwoDrivesUnlockingAtOnceDetachThePlaceholderOnce) {
  addDrive("Work");
  addDrive("Home");
  startRegistry();
  ASSERT_TRUE(rig.registry->placeholderMount());
  rig.item(0)->coordinator()->send(VaultEvent::KeyInserted{});
  rig.item(1)->coordinator()->send(VaultEvent::KeyInserted{});
  rig.settle();
  EXPECT_TRUE(unlocked(0)) << rig.state(0).description();
  EXPECT_TRUE(unlocked(1)) << rig.state(1).description();
  EXPECT_EQ(rig.volumes->scratchDetaches(), (std::vector<std::filesystem::path>{"/media/test/placeholder"}));
  EXPECT_FALSE(rig.registry->placeholderMount());
}

// Fault (seen beside a CPU load): a drive's look at what is attached, slow
// under load, answered after another drive had the placeholder make way,
// and brought it back where that drive was going.
TEST_F(AutoLock, ALookTakenBeforeTheUnlockMadeWayBringsNoPlaceholderBack) {
  addDrive("Work");
  addDrive("Home");
  startRegistry();
  bool gone = false;
  rig.registry->detachPlaceholder([&] { gone = true; });
  rig.settle();
  ASSERT_TRUE(gone);
  const auto asked = rig.placeholderAsks.size();

  // The look starts, and is held until the other drive has opened.
  std::vector<std::function<void()>> held;
  setThreadStarterForTesting([&](std::function<void()> body) { held.push_back(std::move(body)); });
  rig.registry->ensurePlaceholderAttached(rig.item(0), {});
  setThreadStarterForTesting({});
  ASSERT_EQ(held.size(), 1u);
  rig.item(1)->coordinator()->send(VaultEvent::KeyInserted{});
  settle(*rig.executor, 1);
  ASSERT_TRUE(unlocked(1)) << rig.state(1).description();

  held.front()();
  rig.settle();
  EXPECT_EQ(rig.placeholderAsks.size(), asked);
  EXPECT_FALSE(rig.registry->placeholderMount());
}

// Fault (from reading): a real unlock did not wait for a placeholder attach
// still under way, so the real drive could mount as "KAVRI 1" beside the
// placeholder that landed after it.
TEST_F(AutoLock, AnUnlockWaitsForAPlaceholderAttachUnderWayAndTakesItAway) {
  addDrive("Work");
  std::function<void(std::optional<MountPoint>)> landing;
  rig.parts.attachPlaceholder = [&](VaultItemPtr, std::function<void(std::optional<MountPoint>)> done) {
    landing = std::move(done);
  };
  startRegistry();
  ASSERT_TRUE(landing) << "the placeholder attach is under way";
  rig.volumes->takeCalls();
  rig.item(0)->coordinator()->send(VaultEvent::KeyInserted{});
  rig.settle();
  for (const auto& call : rig.volumes->calls()) EXPECT_NE(call.what, "attach") << "the real attach waits";

  std::exchange(landing, {})(MountPoint{"/media/test/placeholder", std::nullopt});
  rig.settle();
  EXPECT_TRUE(unlocked(0)) << rig.state(0).description();
  const auto calls = rig.volumes->takeCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], (FakeVolumes::Call{"forceDetach", "/media/test/placeholder"}));
  EXPECT_EQ(calls[1], (FakeVolumes::Call{"attach", drives[0].layout.containerURL()}));
  EXPECT_FALSE(rig.registry->placeholderMount());

}
