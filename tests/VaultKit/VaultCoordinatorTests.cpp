/*
 * Drives a VaultCoordinator through unlocking, mounting, grace periods, locking, retries and
 * launch, and checks the reported states and notices, the calls reaching the fake volume and key
 * provider, and the wiping of key bytes. A test sends a request or event, run() settles the manual
 * executor and the blocking work, and advance() fires timers. make() has to come first, because
 * drive and coordinator start out empty. Both coordinator callbacks append to one log, which
 * takeLog() empties, so an expected list covers what happened since the last take. Tests that hold
 * an attach or detach must keep the held counters in step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Concurrency/ManualClock.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "VaultKit/Printers.hpp"
#include "VaultKit/TestSupport.hpp"
#include "VaultKit/VaultCoordinator.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;
using S = VaultState;
using E = VaultEvent;
using N = VaultNotice;

namespace {

// A grace of 0 makes a pulled key lock the drive at once; a positive value gives that many seconds
// in gracePeriod first. The PIN is off so that a derive needs no PIN unless a test turns it on in
// the header.
Policy policyWith(std::int64_t grace, bool lockOnSleep = true) {
  Policy p;
  p.requirePIN = false;
  p.gracePeriodSec = grace;
  p.lockOnSleep = lockOnSleep;
  return p;
}

// One drive's coordinator on a ManualExecutor and a ManualClock, with what
// it reported, in order: "notice ..." and "state ..." lines.
class Coordinator : public ::testing::Test {
 protected:
  // Writes the header before creating the coordinator, because the key unlock reads it from the
  // folder again. A second call in the same test replaces drive and coordinator but keeps the
  // volume, clock and executor, with the calls and timers they have recorded.
  void make(Policy policy, VaultCoordinator::BeforeMount beforeMount = {}) {
    drive.emplace(policy);
    HeaderStore::write(drive->header, layout);
    remake(drive->header, std::move(beforeMount));
  }
  // A coordinator for `header` (the folder keeps what make() wrote).
  void remake(const Header& header, VaultCoordinator::BeforeMount beforeMount = {}) {
    // Both callbacks write to the same log, which is what lets a test check the order of notices
    // relative to states. The manual executor and clock are passed in here, so a request has no
    // visible effect until run() and no timer fires until advance().
    coordinator = VaultCoordinator::create(
        layout, header, fido, volume, [this](const VaultNotice& n) { log.push_back("notice " + n.description()); },
        [this](const VaultState& s) { log.push_back("state " + s.description()); }, std::move(beforeMount),
        LockRetryPolicy::defaultPolicy(), {executor, clock});
  }

  // The sum tells settle how many blocking calls the test keeps in flight on purpose; without it,
  // settling would wait for a call that ends only when the test releases it.
  void run() { settle(*executor, heldAttaches + heldDetaches); }
  // Runs until the held attach has begun; it stays in flight until released.
  void runUntilAttaching() {
    // The attach starts on another thread, so the loop alternates between running the executor and
    // yielding until the call is recorded. It needs an unlock already requested, holdAttaches()
    // set and no earlier attach on this volume, since an old entry would end the loop at once.
    while (volume->attaches().empty()) {
      executor->runAll();
      std::this_thread::yield();
    }
    heldAttaches = 1;
    run();
  }
  void releaseAttach() {
    // The counter goes to zero before the release so that run() waits for the attach to finish and
    // handles its result.
    heldAttaches = 0;
    volume->releaseAttaches();
    run();
  }
  void send(VaultEvent e) {
    coordinator->send(std::move(e));
    run();
  }
  VaultState state() {
    // The answer comes through the executor, so run() has to deliver it before out is read. Asking
    // for the state therefore also carries out other work that was queued.
    VaultState out;
    coordinator->state([&](const VaultState& s) { out = s; });
    run();
    return out;
  }
  bool holdsKey() {
    bool out = false;
    coordinator->holdsKeyMaterial([&](bool held) { out = held; });
    run();
    return out;
  }
  // Advances the clock by d and runs what that started.
  void advance(Duration d) {
    // Timers that the resulting work schedules count from the new time, so one long step is not
    // the same as several short ones. The retry tests step from timer to timer for that reason.
    clock->advance(d);
    run();
  }
  std::vector<std::string> takeLog() { return std::exchange(log, {}); }
  // A cancelled retry's detach succeeds after the drive was mounted again,
  // at `elsewhere` or, when absent, where it was before.
  void lateSuccessOfACancelledRetry(const std::optional<MountPoint>& elsewhere);
  // An unlocked drive whose lock by key removal failed every detach: it is
  // lockPending, its first background retry a second away.
  void lockPendingAfterFailedDetach() {
    // With no grace, the removal leads straight to one normal and one forced detach. The three 500
    // ms steps then cover the remaining forced attempts and the last pause, after which lockFailed
    // is reported.
    make(policyWith(0));
    unlock();
    volume->setDetachSucceeds(false);
    send(E::KeyRemoved{});
    for (int i = 0; i < 3; ++i) advance(500ms);
  }

  // Unlocks through the key, the ordinary road.
  void unlock() {
    coordinator->requestUnlock(false);
    run();
    // A failed ASSERT leaves only this helper, not the calling test, and then the log is not
    // emptied either.
    ASSERT_EQ(state(), (S::Unlocked{volume->mountPoint}));
    takeLog();
  }

  TempDir dir;
  VaultLayout layout{dir.path() / "drive.kavri"};
  // Optional because the fixture is built from the policy, which is known only when make() is
  // called.
  std::optional<DriveFixture> drive;
  std::shared_ptr<ManualExecutor> executor = ManualExecutor::create();
  std::shared_ptr<ManualClock> clock = ManualClock::create();
  std::shared_ptr<FakeVolumeManager> volume = std::make_shared<FakeVolumeManager>();
  std::shared_ptr<HeldFidoProvider> fido = std::make_shared<HeldFidoProvider>();
  std::shared_ptr<VaultCoordinator> coordinator;
  std::vector<std::string> log;
  // Set by hand, in step with the volume's holds: 1 while a call is held, and back to 0 just
  // before it is released.
  int heldAttaches = 0;
  int heldDetaches = 0;
};

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(Coordinator, UnlocksThroughTheKeyAndAttachesWithTheDerivedPassphrase) {
  make(policyWith(0));
  // This answer is what adds filesystemNeedsRepair at the end of the log. The notice follows the
  // unlocked state, so the mount counts as a success all the same.
  volume->setForcedEjectCheck(false);
  coordinator->requestUnlock(true);
  run();
  EXPECT_EQ(takeLog(), (Lines{"notice awaitingTouch", "state awaitingTouch", "state mounting", "notice unlocked",
                              "state unlocked(/media/test/KAVRI on /dev/loop9p1)", "notice filesystemNeedsRepair"}));
  ASSERT_EQ(volume->attaches().size(), 1u);
  const auto call = volume->attaches()[0];
  EXPECT_EQ(call.bundle, layout.root / "container.sparsebundle");
  // The expected passphrase is derived from the fixture's own master key, so it matches only if
  // the coordinator unwrapped that same key from the header.
  const SecureBytes passphrase = KeyHierarchy::passphrase(drive->vmk);
  EXPECT_EQ(call.passphrase, std::string(passphrase.bytes().begin(), passphrase.bytes().end()));
  EXPECT_TRUE(call.readOnly);
  EXPECT_TRUE(holdsKey());
  // The provider keeps a handle on the secret it handed out, so wiping done by the coordinator
  // shows up here.
  ASSERT_EQ(fido->delivered().size(), 1u);
  EXPECT_TRUE(allZero(fido->delivered()[0])) << "the derived secret is wiped after the unwrap";
}

TEST_F(Coordinator, KeyPulledWhileTheUserIsToTouchItEndsSilentlyAndTheLateKeyIsDropped) {
  make(policyWith(0));
  fido->holdDerives(true);
  coordinator->requestUnlock(false);
  run();
  ASSERT_EQ(fido->heldCount(), 1u);
  // The removal ends the wait while the derive is still held. The drive goes to locked without an
  // unlockFailed notice, since pulling the key is not reported as an error.
  send(E::KeyRemoved{});
  EXPECT_EQ(takeLog(), (Lines{"notice awaitingTouch", "state awaitingTouch", "state locked"}));

  fido->answerHeld();  // the touch that came too late
  run();
  EXPECT_TRUE(takeLog().empty());
  EXPECT_FALSE(holdsKey());
  EXPECT_TRUE(volume->attaches().empty());
  // A secret was delivered although nobody wanted it any more, so it has to be wiped as if it had
  // been used.
  EXPECT_TRUE(allZero(fido->delivered().at(0)));

  // A cancelled derive reported after that is ignored as well.
  fido->holdDerives(true);
  coordinator->requestUnlock(false);
  run();
  send(E::KeyRemoved{});
  takeLog();
  fido->failHeld(FenwardenError::cancelled());
  run();
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(state(), S::Locked{});
}

TEST_F(Coordinator, DeriveFailuresAreReportedExceptACancel) {
  make(policyWith(0));
  fido->holdDerives(true);
  coordinator->requestUnlock(false);
  run();
  // A cancel leads back to locked without a notice. The pinInvalid below takes the same path but
  // adds unlockFailed with the number of tries left, and the second request shows that a cancel
  // does not block a new unlock.
  fido->failHeld(FenwardenError::cancelled());
  run();
  EXPECT_EQ(takeLog(), (Lines{"notice awaitingTouch", "state awaitingTouch", "state locked"}));

  coordinator->requestUnlock(false);
  run();
  fido->failHeld(FenwardenError::pinInvalid(2));
  run();
  EXPECT_EQ(takeLog(), (Lines{"notice awaitingTouch", "state awaitingTouch",
                              "notice unlockFailed(pinInvalid(retriesLeft: 2))", "state locked"}));
}

TEST_F(Coordinator, AHeaderWithoutAUsableKeyUnlockerFailsWithCredentialNotOnThisKey) {
  make(policyWith(0));
  Header broken = drive->header;
  // Spaces and an exclamation mark are outside the base64url alphabet, so no credential ID can be
  // decoded. The header goes both to disk and into the new coordinator, because the unlock reads
  // the file again and would otherwise find the good one.
  broken.unlockers[0].credentialID = "not base64url!";
  HeaderStore::write(broken, layout);
  remake(broken);
  coordinator->requestUnlock(false);
  run();
  EXPECT_EQ(takeLog(), (Lines{"notice awaitingTouch", "state awaitingTouch", "notice unlockFailed(credentialNotOnThisKey)",
                              "state locked"}));
  // The failure comes before the provider is asked, so the user is not made to touch a key that
  // cannot answer.
  EXPECT_EQ(fido->deriveCalls(), 0);
}

TEST_F(Coordinator, TheHeaderIsReadAgainBeforeEachDerive) {
  make(policyWith(0));
  Header changed = drive->header;
  changed.policy.requirePIN = true;
  // Only the file changes; the coordinator was created with requirePIN off. The single true
  // recorded by the provider can therefore have come only from the file.
  HeaderStore::write(changed, layout);
  coordinator->requestUnlock(false);
  run();
  EXPECT_EQ(fido->requirePINs(), std::vector<bool>{true});
  EXPECT_EQ(state(), (S::Unlocked{volume->mountPoint}));
}

TEST_F(Coordinator, AnAdoptedHeaderIsWhatAnUnreadableHeaderFallsBackOn) {
  make(policyWith(0));
  Header revoked = drive->header;
  revoked.unlockers.erase(revoked.unlockers.begin());  // the key's unlocker is gone
  Header otherDrive = drive->header;
  otherDrive.vaultID = "another-drive";
  // This header has a foreign vaultID but still carries the key's unlocker. An unlock that fell
  // back on it would reach the provider, so zero derive calls show that the revoked header was the
  // one used.
  coordinator->adoptHeader(otherDrive);
  coordinator->adoptHeader(revoked);
  run();
  // Both copies have to go. As long as a header can be read, the file decides, and the one make()
  // wrote still lists the key.
  std::filesystem::remove(layout.headerURL());
  std::filesystem::remove(layout.backupURL());
  coordinator->requestUnlock(false);
  run();
  EXPECT_EQ(takeLog(), (Lines{"notice awaitingTouch", "state awaitingTouch", "notice unlockFailed(credentialNotOnThisKey)",
                              "state locked"}));
  EXPECT_EQ(fido->deriveCalls(), 0);
}

TEST_F(Coordinator, KeyPulledDuringTheMountDetachesAsSoonAsTheAttachCompletes) {
  make(policyWith(30));
  volume->holdAttaches();
  coordinator->requestUnlock(false);
  runUntilAttaching();
  ASSERT_EQ(volume->attaches().size(), 1u);
  // The attach cannot be stopped half-way, so the removal only marks the mount for locking. Once
  // the attach completes, the drive goes straight to forceDetaching: the 30 s grace is not used
  // and the clock never moves.
  send(E::KeyRemoved{});
  releaseAttach();
  EXPECT_EQ(takeLog(), (Lines{"notice awaitingTouch", "state awaitingTouch", "state mounting", "state mountingThenLock",
                              "state forceDetaching", "notice relocked", "state locked"}));
  EXPECT_EQ(volume->detaches(), (std::vector<FakeVolumeManager::DetachCall>{{volume->mountPoint, false}}))
      << "the detach uses the mount point recorded before the event";
  EXPECT_FALSE(holdsKey());
}

TEST_F(Coordinator, KeyReturningDuringTheMountKeepsTheDriveUnlocked) {
  make(policyWith(0));
  volume->holdAttaches();
  coordinator->requestUnlock(false);
  runUntilAttaching();
  send(E::KeyRemoved{});
  // The returning key takes back the lock that the removal had noted, so the finished attach ends
  // in unlocked and no detach is made.
  send(E::KeyInserted{});
  releaseAttach();
  EXPECT_EQ(state(), (S::Unlocked{volume->mountPoint}));
  EXPECT_TRUE(volume->detaches().empty());
}

TEST_F(Coordinator, AMountWithoutAHeldKeyFailsAndALateKeyIsDropped) {
  make(policyWith(0));
  fido->holdDerives(true);
  coordinator->requestUnlock(false);
  run();
  // The test sends this event itself while the real derive is still held, so the drive enters
  // mounting with no master key. The mount must then fail with unwrapFailed instead of attaching,
  // and the derive answered later must not bring the drive back.
  send(E::AssertionSucceeded{});  // no key was kept
  EXPECT_EQ(takeLog(), (Lines{"notice awaitingTouch", "state awaitingTouch", "state mounting",
                              "notice unlockFailed(unwrapFailed)", "state locked"}));
  EXPECT_TRUE(volume->attaches().empty());
  fido->answerHeld();
  run();
  EXPECT_FALSE(holdsKey());
  EXPECT_TRUE(allZero(fido->delivered().at(0)));
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(Coordinator, AttachErrorsThatAreNotFenwardenErrorsBecomeToolFailures) {
  make(policyWith(0));
  // The exception's text ends up in the stderr field, and the exit code is -1 because no tool
  // returned one.
  volume->failAttachWith([] { throw std::runtime_error("disk tool vanished"); });
  coordinator->requestUnlock(false);
  run();
  EXPECT_EQ(takeLog(),
            (Lines{"notice awaitingTouch", "state awaitingTouch", "state mounting",
                   "notice unlockFailed(hdiutilFailure(exitCode: -1, stderr: disk tool vanished))", "state locked"}));
  EXPECT_FALSE(holdsKey());
}

TEST_F(Coordinator, AttachWaitsForBeforeMount) {
  std::function<void()> proceed;
  // Keeping proceed instead of calling it leaves the drive waiting in mounting, so the attach
  // count must stay at zero until the test calls it.
  make(policyWith(0), [&](std::function<void()> p, std::function<void()>) { proceed = std::move(p); });
  coordinator->requestUnlock(false);
  run();
  EXPECT_TRUE(volume->attaches().empty());
  ASSERT_TRUE(proceed);
  proceed();
  proceed();  // a second call changes nothing
  run();
  EXPECT_EQ(volume->attaches().size(), 1u);
  EXPECT_EQ(state(), (S::Unlocked{volume->mountPoint}));
}

// The owner's work (the placeholder moving away) and the image's set-up run
// side by side; the attach comes after both, with the same passphrase. An
// owner with nothing to do sets nothing up.
TEST_F(Coordinator, TheImageIsSetUpWhileTheOwnerMakesWayAndMountedOnceItHas) {
  for (const bool ownerWorks : {true, false}) {
    SCOPED_TRACE(ownerWorks ? "the owner has work" : "the owner has none");
    // A new volume for each round starts its call lists empty, and it has to be in place before
    // make(), which hands it to the coordinator.
    volume = std::make_shared<FakeVolumeManager>();
    std::function<void()> proceed;
    make(policyWith(0), [&](std::function<void()> p, std::function<void()> meanwhile) {
      // Calling meanwhile is what starts the set-up. It must not wait for proceed, and the set-up
      // count is checked before proceed is called.
      if (ownerWorks) meanwhile();
      proceed = std::move(p);
    });
    coordinator->requestUnlock(false);
    run();
    EXPECT_TRUE(volume->attaches().empty());
    ASSERT_EQ(volume->setUps().size(), ownerWorks ? 1u : 0u);
    ASSERT_TRUE(proceed);
    proceed();
    run();
    ASSERT_EQ(volume->attaches().size(), 1u);
    if (ownerWorks) {
      EXPECT_EQ(volume->setUps()[0].bundle, volume->attaches()[0].bundle);
      EXPECT_EQ(volume->setUps()[0].passphrase, volume->attaches()[0].passphrase);
      EXPECT_FALSE(volume->setUps()[0].readOnly);
    }
    EXPECT_EQ(state(), (S::Unlocked{volume->mountPoint}));
  }
}

TEST_F(Coordinator, GracePeriodIsCancelledByReinsertingTheKey) {
  make(policyWith(30));
  unlock();
  send(E::KeyRemoved{});
  advance(10s);
  send(E::KeyInserted{});
  EXPECT_EQ(takeLog(), (Lines{"state gracePeriod(/media/test/KAVRI on /dev/loop9p1)",
                              "state unlocked(/media/test/KAVRI on /dev/loop9p1)"}));
  advance(1h);
  EXPECT_TRUE(takeLog().empty()) << "no graceExpired after the cancel";
  EXPECT_TRUE(volume->detaches().empty());
  // The timer itself is gone, not merely ignored when it fires.
  EXPECT_EQ(clock->scheduledCount(), 0u);
}

TEST_F(Coordinator, ASecondRemovalKeepsTheFirstDeadline) {
  make(policyWith(30));
  unlock();
  send(E::KeyRemoved{});
  // The first removal sets the deadline at 30 s. The second comes at 20 s; after 9 s more, at 29
  // s, the grace still runs, and at 30 s the drive locks. Had the second removal restarted the
  // period, the lock would come at 50 s.
  advance(20s);
  send(E::KeyRemoved{});
  advance(9s);
  EXPECT_EQ(state(), (S::GracePeriod{volume->mountPoint}));
  advance(1s);
  EXPECT_EQ(state(), S::Locked{});
  EXPECT_EQ(volume->detaches().size(), 1u);
}

TEST_F(Coordinator, TheMasterKeyIsZeroedWhenTheDriveLocks) {
  make(policyWith(0));
  // This handle shares its bytes with what the coordinator keeps, so the wipe can be seen from
  // here. The key must stay intact while the drive is unlocked and be zero once it has locked.
  const SecureBytes given = drive->vmk;
  coordinator->mountNewlyCreated(given);
  run();
  EXPECT_EQ(takeLog(),
            (Lines{"state mounting", "notice unlocked", "state unlocked(/media/test/KAVRI on /dev/loop9p1)"}));
  EXPECT_TRUE(holdsKey());
  EXPECT_FALSE(allZero(given));
  send(E::KeyRemoved{});
  EXPECT_TRUE(allZero(given));
  EXPECT_FALSE(holdsKey());
  EXPECT_EQ(takeLog(), (Lines{"state forceDetaching", "notice relocked", "state locked"}));
}

TEST_F(Coordinator, ALockIsForcedOnlyWhenSomethingHeldTheVolume) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "free");
    make(policyWith(0));
    unlock();
    takeLog();
    volume->setHeld(held);
    send(E::KeyRemoved{});
    EXPECT_EQ(takeLog(),
              (Lines{"state forceDetaching", held ? "notice forcedLock(editor)" : "notice relocked", "state locked"}));
    const auto detaches = volume->detaches();
    ASSERT_FALSE(detaches.empty());
    // The volume is shared by both rounds and its list of calls grows, so only the last call
    // belongs to the current round. For a free volume that is the normal detach, for a held one
    // the forced detach that followed it.
    EXPECT_EQ(detaches.back().force, held) << "a forced detach only after the normal one found the volume in use";
  }
}

// Fault: a volume unmounted from outside showed the drive locked while its
// image stayed attached, writable and readable.
TEST_F(Coordinator, AVolumeUnmountedFromOutsideHasItsImageDetachedBeforeItIsLocked) {
  make(policyWith(0));
  unlock();
  takeLog();
  send(E::ExternallyUnmounted{});
  EXPECT_EQ(volume->detaches().size(), 1u) << "the image is detached too";
  EXPECT_EQ(takeLog(), (Lines{"state forceDetaching", "notice relocked", "state locked"}));
  EXPECT_FALSE(holdsKey());
}

TEST_F(Coordinator, MountNewlyCreatedOnADriveThatIsNotLockedOnlyZeroesTheKey) {
  make(policyWith(0));
  unlock();
  const SecureBytes other = SecureBytes::random(32);
  coordinator->mountNewlyCreated(other);
  run();
  // The caller hands over the key for good, so it is wiped even when the request is refused. The
  // one attach counted below is that of the unlock.
  EXPECT_TRUE(allZero(other));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(volume->attaches().size(), 1u);
}

TEST_F(Coordinator, RecoveryUnlock) {
  make(policyWith(0));
  const SecureBytes wrong = SecureBytes::random(32);
  coordinator->unlockWithRecovery(wrong);
  run();
  // No state line appears, because the recovery secret is tried before the drive leaves locked.
  // The secret is wiped on failure as well as on success.
  EXPECT_EQ(takeLog(), (Lines{"notice unlockFailed(unwrapFailed)"}));
  EXPECT_TRUE(allZero(wrong));
  EXPECT_EQ(state(), S::Locked{});

  // Built from the bytes rather than copied as an object, so that the wipe does not reach
  // drive->entropy, which is needed once more below.
  const SecureBytes entropy(drive->entropy.bytes());
  coordinator->unlockWithRecovery(entropy);
  run();
  EXPECT_EQ(takeLog(),
            (Lines{"state mounting", "notice unlocked", "state unlocked(/media/test/KAVRI on /dev/loop9p1)"}));
  EXPECT_TRUE(allZero(entropy));
  EXPECT_EQ(fido->deriveCalls(), 0);

  const SecureBytes again(drive->entropy.bytes());
  coordinator->unlockWithRecovery(again);  // not locked: only zeroed
  run();
  EXPECT_TRUE(allZero(again));
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(Coordinator, RecoveryUnlockWithoutARecoveryUnlockerOnlyZeroesTheEntropy) {
  make(policyWith(0));
  Header keyOnly = drive->header;
  keyOnly.unlockers.pop_back();
  // The header is not written to disk, where the full one remains. Recovery goes by the header the
  // coordinator holds; if it read the file, it would find the recovery unlocker and mount.
  remake(keyOnly);
  const SecureBytes entropy(drive->entropy.bytes());
  coordinator->unlockWithRecovery(entropy);
  run();
  EXPECT_TRUE(allZero(entropy));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(state(), S::Locked{});
}

TEST_F(Coordinator, ReconcileAdoptsAnAttachedImageWhenAKeyIsPresent) {
  make(policyWith(0));
  volume->setAttached(volume->mountPoint);
  // The argument says whether a key is present. An adopted image becomes unlocked without an
  // unlocked notice and without a master key, since nothing was unwrapped in this run.
  coordinator->reconcileOnLaunch(true);
  run();
  EXPECT_EQ(takeLog(), (Lines{"state unlocked(/media/test/KAVRI on /dev/loop9p1)"}));
  EXPECT_FALSE(holdsKey());
  send(E::KeyRemoved{});  // the recorded mount point is what gets detached
  EXPECT_EQ(volume->detaches(), (std::vector<FakeVolumeManager::DetachCall>{{volume->mountPoint, false}}));
}

TEST_F(Coordinator, ReconcileDetachesAnAttachedImageWithoutAKey) {
  make(policyWith(30));
  volume->setAttached(volume->mountPoint);
  // Without a key the image is detached at once, in spite of the 30 s grace: that period starts
  // with a removal, and none took place.
  coordinator->reconcileOnLaunch(false);
  run();
  EXPECT_EQ(takeLog(), (Lines{"state forceDetaching", "notice relocked", "state locked"}));
}

TEST_F(Coordinator, ReconcileLeavesTheDriveLockedWhenNothingIsAttachedOrTheListingFails) {
  make(policyWith(0));
  coordinator->reconcileOnLaunch(false);
  run();
  // A listing that throws is treated like an empty one: no notice, and the drive stays locked.
  volume->setAttached(volume->mountPoint, /*throws=*/true);
  coordinator->reconcileOnLaunch(true);
  run();
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(state(), S::Locked{});
}

TEST_F(Coordinator, ReconcileWithAFailingDetachGoesToLockPending) {
  make(policyWith(0));
  volume->setAttached(volume->mountPoint);
  volume->setDetachSucceeds(false);
  coordinator->reconcileOnLaunch(false);
  run();
  for (int i = 0; i < 3; ++i) advance(500ms);
  EXPECT_EQ(takeLog(), (Lines{"state forceDetaching", "notice lockFailed",
                              "state lockPending(/media/test/KAVRI on /dev/loop9p1)"}));
}

// A detach that fails normally and three times by force, then background
// retries with growing pauses, the holders reported once after the fifth.
TEST_F(Coordinator, FailedDetachesGoToLockPendingAndRetryInTheBackground) {
  make(policyWith(0));
  unlock();
  volume->setDetachSucceeds(false);
  volume->setHolders({{4242, "editor"}});
  send(E::KeyRemoved{});
  EXPECT_EQ(volume->detaches().size(), 2u) << "no pause between the normal and the first forced attempt";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(clock->untilNextTimer(), std::optional<Duration>(500ms));
    advance(500ms);
  }
  EXPECT_EQ(volume->detaches().size(), 4u);
  EXPECT_EQ(takeLog(), (Lines{"state forceDetaching", "notice lockFailed",
                              "state lockPending(/media/test/KAVRI on /dev/loop9p1)"}));
  EXPECT_FALSE(holdsKey());

  std::vector<Duration> pauses;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    auto next = clock->untilNextTimer();
    ASSERT_TRUE(next);
    pauses.push_back(*next);
    advance(*next);
  }
  // The pause doubles from 1 s and is capped, so 30 s follows 16 s instead of 32 s. The fifth
  // attempt, 31 s after the first timer was set, brings the one lockStuck; the three after it add
  // no notice and do not look up the holders again.
  EXPECT_EQ(pauses, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(takeLog(), (Lines{"notice lockStuck(/media/test/KAVRI on /dev/loop9p1; editor[4242])"}));
  EXPECT_EQ(volume->holdersCalls(), 1);
  const auto calls = volume->detaches();
  // Only the very first call is a normal detach; the background retries are forced as well.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_TRUE(calls[i].force) << "attempt " << i;

  // Pulling the key again restarts at once, and the count starts over.
  const auto before = volume->detaches().size();
  send(E::KeyRemoved{});
  EXPECT_EQ(volume->detaches().size(), before + 1) << "an immediate attempt";
  // The immediate attempt counts as the first, so the pauses begin at 2 s, and the four timers
  // bring the count to five, where lockStuck is reported again.
  for (Duration d : {2s, 4s, 8s, 16s}) {
    EXPECT_EQ(clock->untilNextTimer(), std::optional<Duration>(d));
    advance(d);
  }
  EXPECT_EQ(takeLog(), (Lines{"notice lockStuck(/media/test/KAVRI on /dev/loop9p1; editor[4242])"}));

  // The user's retry request also starts at once; this time it works, and
  // since it ended nothing, it is no forced lock.
  volume->setDetachSucceeds(true);
  send(E::LockRetryRequested{});
  EXPECT_EQ(takeLog(), (Lines{"notice relocked", "state locked"}));
  EXPECT_EQ(clock->scheduledCount(), 0u) << "no retry left running";
}

// A lock the system orders that cannot take the drive down tells what the
// tool said still holds it and whether it was sealed, whatever ordered it,
// and goes on trying until the drive is gone.
TEST_F(Coordinator, ALockTheSystemOrdersThatTheDriveOutlastsSaysWhatHoldsItAndKeepsTrying) {
  using Kind = DetachReportLines::Kind;
  // The sleep trigger works because policyWith leaves lockOnSleep on by default.
  const std::vector<std::pair<const char*, VaultEvent>> triggers = {
      {"key removed", E::KeyRemoved{}}, {"sleep", E::WillSleep{}}, {"lock now", E::LockNow{}}};
  for (const auto& [trigger, event] : triggers) {
    SCOPED_TRACE(trigger);
    make(policyWith(0));
    unlock();
    takeLog();
    volume->failDetachesWith(FenwardenError::volumeHeld(
        {{Kind::opaque, 2345, "passagent"}, {Kind::loop, 0, "/dev/loop7"}}, /*sealed=*/true));
    send(event);
    for (int i = 0; i < 3; ++i) advance(500ms);
    EXPECT_EQ(takeLog(), (Lines{"state forceDetaching",
                                "notice lockFailed(held by passagent (can\u2019t be looked into)[2345], /dev/loop7 (a "
                                "loop over a file on the drive)[0]; sealed)",
                                "state lockPending(/media/test/KAVRI on /dev/loop9p1)"}));
    const auto before = volume->detaches().size();
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto next = clock->untilNextTimer();
      ASSERT_TRUE(next) << "no retry scheduled after attempt " << attempt;
      advance(*next);
    }
    EXPECT_EQ(volume->detaches().size(), before + 3);
    // The round has to end with the image gone. A lock retry outlives its coordinator, so one left
    // running would go on detaching the shared volume in the next round.
    volume->setDetachSucceeds(true);
    advance(*clock->untilNextTimer());
    EXPECT_EQ(state(), S::Locked{});
  }
}

// A system out of threads fails the blocking step at once: the drive never
// sits in mounting or forceDetaching for good.
TEST_F(Coordinator, NoThreadForTheAttachOrTheDetachStillEndsEachOperation) {
  int refused = 0;
  const auto refuseThreads = [&] {
    setThreadStarterForTesting([&](std::function<void()>) {
      ++refused;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
  };
  make(policyWith(0));
  refuseThreads();
  coordinator->requestUnlock(false);
  run();
  // The real starter is put back before the checks and before unlock(), whose attach needs a
  // thread.
  setThreadStarterForTesting({});
  // Shows that the refusing starter was actually reached; otherwise the checks below could hold
  // without testing it.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(state(), (S::Locked{}));
  EXPECT_TRUE(volume->attaches().empty());
  EXPECT_EQ(blockingWorkInFlight(), 0);
  takeLog();

  unlock();
  refused = 0;
  refuseThreads();
  send(E::KeyRemoved{});
  while (auto next = clock->untilNextTimer()) {
    // The loop stops as soon as forceDetaching is left. In lockPending each failed retry schedules
    // another, so running until no timer remained would not end.
    if (!state().is<S::ForceDetaching>()) break;
    advance(*next);
  }
  setThreadStarterForTesting({});
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(state().is<S::ForceDetaching>());
  EXPECT_EQ(blockingWorkInFlight(), 0);
}

TEST_F(Coordinator, ARetryWhoseImageIsGoneCountsAsDetached) {
  lockPendingAfterFailedDetach();
  takeLog();
  // Detaches still fail, so only the check whether the image is attached can end the lock.
  volume->setAttached(std::nullopt);  // gone, although the detach said no
  advance(1s);
  EXPECT_EQ(takeLog(), (Lines{"notice relocked", "state locked"})) << "nothing was ended for it";
}

TEST_F(Coordinator, AReleasedCoordinatorIgnoresItsGraceTimer) {
  make(policyWith(5));
  unlock();
  send(E::KeyRemoved{});
  takeLog();
  // A grace timer dies with its coordinator, unlike a lock retry: even 10 s, twice the period,
  // brings no detach.
  coordinator.reset();
  advance(10s);
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(volume->detaches().empty());
}

TEST_F(Coordinator, ALockRetryOutlivesItsCoordinatorUntilTheImageIsGone) {
  lockPendingAfterFailedDetach();
  coordinator.reset();
  takeLog();
  volume->setDetachSucceeds(true);
  advance(1s);
  // The retry keeps what it needs to finish the detach by itself. With the coordinator gone it
  // reports nothing, and it schedules no further timer once it has succeeded.
  EXPECT_EQ(volume->detaches().back(), (FakeVolumeManager::DetachCall{volume->mountPoint, true}));
  EXPECT_EQ(clock->scheduledCount(), 0u);
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(Coordinator, AVolumeVanishingWhileItsLockIsPendingStopsTheRetries) {
  lockPendingAfterFailedDetach();
  takeLog();
  ASSERT_EQ(clock->scheduledCount(), 1u);
  send(E::ExternallyUnmounted{});
  EXPECT_EQ(takeLog(), (Lines{"notice relocked", "state locked"})) << "nothing was ended for it";
  EXPECT_EQ(clock->scheduledCount(), 0u);
  const auto before = volume->detaches().size();
  advance(1h);
  EXPECT_EQ(volume->detaches().size(), before);
}

// The retry's forced detach is still running when the volume vanishes and
// the drive is unlocked again; its late success must not make the
// coordinator forget the new mount, wherever that one is.
void Coordinator::lateSuccessOfACancelledRetry(const std::optional<MountPoint>& elsewhere) {
  lockPendingAfterFailedDetach();
  volume->holdDetaches();
  const auto before = volume->detaches().size();
  // The clock is moved directly because advance() would settle with heldDetaches still 0 and wait
  // for the held detach. The counter is raised once the call has been recorded.
  clock->advance(1s);
  while (volume->detaches().size() == before) {
    executor->runAll();
    std::this_thread::yield();
  }
  heldDetaches = 1;
  run();
  send(E::ExternallyUnmounted{});
  takeLog();

  const MountPoint first = volume->mountPoint;
  const MountPoint second = elsewhere.value_or(first);
  // The fake reports this place for the next attach, while the held detach keeps the first one it
  // was called with.
  volume->mountPoint = second;
  volume->setDetachSucceeds(true);
  coordinator->requestUnlock(false);
  run();
  ASSERT_EQ(state(), (S::Unlocked{second}));
  heldDetaches = 0;
  volume->releaseDetaches();  // the old retry's detach of the first mount succeeds
  run();
  // The last call is still the old forced one, so the late result caused no further detach.
  EXPECT_EQ(volume->detaches().back(), (FakeVolumeManager::DetachCall{first, true}));
  EXPECT_EQ(state(), (S::Unlocked{second}));
  takeLog();

  const auto detachesBeforeLock = volume->detaches().size();
  send(E::KeyRemoved{});
  ASSERT_EQ(volume->detaches().size(), detachesBeforeLock + 1) << "the new mount is detached, not forgotten";
  EXPECT_EQ(volume->detaches().back(), (FakeVolumeManager::DetachCall{second, false}));
  EXPECT_EQ(takeLog(), (Lines{"state forceDetaching", "notice relocked", "state locked"}));
}

TEST_F(Coordinator, ALateSuccessOfACancelledRetryLeavesANewMountAlone) {
  // Path and device both differ, so the late result can be told from the current mount by its
  // place alone.
  lateSuccessOfACancelledRetry(MountPoint{"/media/test/KAVRI 1", "/dev/loop10p1"});
}

// On Linux a re-attach of the same image usually gets the same path and loop
// device: only the mount's generation tells the two apart.
TEST_F(Coordinator, ALateSuccessOfACancelledRetryLeavesANewMountAtTheSamePlaceAlone) {
  lateSuccessOfACancelledRetry(std::nullopt);
}
