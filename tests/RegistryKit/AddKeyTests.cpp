// Backup keys and revoking keys with two (or three) software keys that share
// the drive's hmac-secret salt: enrolment, unlocking with either key, the
// refusals, cancelling, and a revoked key that must stay revoked.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "RegistryKit/DriveChangeSupport.hpp"
#include "RegistryKit/KeyErrors.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

// Fixture for the flow that adds a backup key. A test plugs software keys, makes a drive, starts
// the registry and then runs the two steps in order: unlockWith proves a key the drive already
// knows, enrolWith adds the new one. Each helper swaps the key in the slot and settles the rig
// before it returns, so a test can check state right after the call.
class BackupKey : public DriveChangeTest {
 protected:
  VaultItemPtr item() { return rig.item(0); }
  VaultRegistry& registry() { return *rig.registry; }

  // The proof step alone. A callback that never fires is recorded as a test failure and comes back
  // as a plain runtime_error, so a missing answer is not mistaken for one of the expected
  // refusals.
  Outcome<void> unlockWith(const std::shared_ptr<softkey::SoftKey>& k) {
    slot->insert(k);
    Answer<void> answer;
    registry().addKeyUnlock(item(), answer.callback());
    rig.settle();
    EXPECT_TRUE(answer.outcome);
    return answer.outcome.value_or(Outcome<void>::failure(std::runtime_error("no answer")));
  }
  // The second step, which relies on a proof given before it. The touch numbers are appended to
  // `touches`, which no helper clears, so a test that compares the list must count every enrolment
  // it ran.
  Outcome<void> enrolWith(const std::shared_ptr<softkey::SoftKey>& k) {
    slot->insert(k);
    Answer<void> answer;
    registry().addKeyEnroll([this](int n) { touches.push_back(n); }, answer.callback());
    rig.settle();
    EXPECT_TRUE(answer.outcome);
    return answer.outcome.value_or(Outcome<void>::failure(std::runtime_error("no answer")));
  }
  // Whether the key unlocks the drive, as an insertion does; locks it again.
  bool unlocksWith(const std::shared_ptr<softkey::SoftKey>& k) {
    // Call this on a locked drive: one left open from before could pass for unlocked by this key.
    // The event goes straight to the drive's coordinator, past the registry's own rules for
    // insertions.
    slot->insert(k);
    item()->coordinator()->send(VaultEvent::KeyInserted{});
    rig.settle();
    const bool unlocked = rig.state(0).is<VaultState::Unlocked>();
    if (unlocked) {
      item()->lock();
      rig.settle();
    }
    // Holds on both paths: a refused key must leave the drive locked, and an accepted one must
    // have let it lock again.
    EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
    return unlocked;
  }
  // Unlocks the drive with the key, as an insertion does, and leaves it open.
  void openWith(const std::shared_ptr<softkey::SoftKey>& k) {
    slot->insert(k);
    item()->coordinator()->send(VaultEvent::KeyInserted{});
    rig.settle();
    // A failed ASSERT only leaves this helper; the calling test goes on with a drive that is not
    // open.
    ASSERT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << rig.state(0).description();
  }
  // The drive "Work" of `first`, with `second` enrolled as its backup key
  // (u-02), locked again.
  void lockedWithBackup(const std::shared_ptr<softkey::SoftKey>& first, const std::shared_ptr<softkey::SoftKey>& second) {
    addDrive("Work");
    startEmpty();
    ASSERT_TRUE(unlockWith(first).ok());
    ASSERT_TRUE(enrolWith(second).ok());
    // The enrolment leaves the drive mounted, so it has to be locked here to give callers a locked
    // start.
    item()->lock();
    rig.settle();
  }
  // Reads the files afresh at each call, so comparing it with item()->header shows whether memory
  // and disk agree.
  Header onDisk() { return HeaderStore::load(drives[0].layout).header; }
  // The raw text of the header file, not the parsed header: a rewrite that changes only the
  // formatting also counts as a write.
  std::string headerBytes() {
    std::ifstream in(drives[0].layout.headerURL());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs the main executor's tasks by hand until the condition holds, for moments where settling
  // would go too far. The limit is real time, not the rig's clock; when it passes, a failure is
  // recorded and the caller goes on.
  void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!done()) {
      rig.executor->runAll();
      if (std::chrono::steady_clock::now() > deadline) return ADD_FAILURE() << "never came";
    }
  }

  // A drive that requires the PIN "1234" of its key, and a second key whose
  // PIN is "5678"; the registry started on it.
  std::pair<std::shared_ptr<softkey::SoftKey>, std::shared_ptr<softkey::SoftKey>> pinDriveWithTwoKeys() {
    keyPIN = "1234";
    auto first = plugKey("1234");
    auto second = plugKey("5678");
    Policy p = defaultPolicy();
    p.requirePIN = true;
    addDrive("Secret", p);
    startEmpty();
    return {first, second};
  }

  // A lock trigger that comes while the new key's header is being written
  // (the write held here) ends the flow: the key stays written, the drive
  // stays locked.
  void lockTriggerDuringTheHeaderWrite(const std::function<void()>& trigger) {
    auto first = plugKey();
    auto second = plugKey();
    addDrive("Work");
    startEmpty();
    ASSERT_TRUE(unlockWith(first).ok());

    // Must be set before the enrolment starts, or the key would answer its touch requests by
    // itself and the flow would run past the point to be held.
    second->touchOnlyWhenTold();
    slot->insert(second);
    Answer<void> answer;
    registry().addKeyEnroll([this](int n) { touches.push_back(n); }, answer.callback());
    runUntil([&] { return second->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });
    second->touch();
    // Both conditions are needed: just after the first touch the key may still look as if it waits
    // for that one, and only the second number in `touches` shows that the next request has been
    // announced.
    runUntil([&] { return touches.size() == 2 && second->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });

    // From here on, blocking work waits until the test lets it go.
    std::mutex mutex;
    std::vector<std::function<void()>> held;
    // Installed between the request for the second touch and the touch itself, so that the header
    // write that follows is caught instead of started. The mutex is there because the starter may
    // be called from another thread than the one that polls `held`.
    setThreadStarterForTesting([&](std::function<void()> body) {
      std::lock_guard lock(mutex);
      held.push_back(std::move(body));
    });
    second->touch();
    runUntil([&] {
      std::lock_guard lock(mutex);
      return !held.empty();
    });
    // The trigger acts while the write is still held. Only runAll follows, since the held work
    // cannot finish yet and the lock has to take effect before it does.
    trigger();
    rig.executor->runAll();
    // Put back before the held work is released: work started by its completion would otherwise
    // land in `held`, where nothing runs it any more. The starter also refers to locals of this
    // helper and must not outlive them.
    setThreadStarterForTesting({});
    std::vector<std::thread> released;
    {
      std::lock_guard lock(mutex);
      for (auto& body : held) released.emplace_back(std::move(body));
    }
    // Joined outside the mutex and before settling, so that the results of the released work are
    // there for the executor to deliver.
    for (auto& thread : released) thread.join();
    rig.settle();

    // Three are the first key, the recovery entry and the key just enrolled.
    EXPECT_EQ(onDisk().unlockers.size(), 3u) << "the new key stays written";
    EXPECT_EQ(item()->header, onDisk());
    EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
    EXPECT_TRUE(volumeCalls("attach").empty()) << "the drive mounted after the lock trigger";
    // Only that an answer came is checked, not whether it reports success; what counts is the
    // header and the locked drive.
    ASSERT_TRUE(answer.outcome);
    EXPECT_FALSE(registry().addKeyInProgress());
  }

  // The numbers passed to the enrolment's touch callback, in order of arrival; a full enrolment
  // gives 1, then 2.
  std::vector<int> touches;
};

// True only for a failure that carries an error of type E; a success or another kind of error
// gives false.
template <class E>
bool failsWith(const Outcome<void>& outcome) {
  return !outcome.ok() && outcome.template errorAs<E>().has_value();
}

// The same for errors told apart by their code; an error of another type gives false.
bool failsWith(const Outcome<void>& outcome, FenwardenError::Code code) {
  auto error = outcome.errorAs<FenwardenError>();
  return error && error->is(code);
}

}  // namespace

TEST_F(BackupKey, EitherKeyUnlocksOnceEnrolledAndARevokedOneNoLonger) {
  auto first = plugKey();
  auto second = plugKey();
  addDrive("Work");
  startEmpty();

  ASSERT_TRUE(unlockWith(first).ok());
  // A successful proof leaves the flow open, waiting for the new key; the enrolment below closes
  // it.
  EXPECT_TRUE(registry().addKeyInProgress());
  EXPECT_FALSE(registry().addKeyRequirePIN());
  ASSERT_TRUE(enrolWith(second).ok());
  EXPECT_EQ(touches, (std::vector<int>{1, 2}));
  EXPECT_FALSE(registry().addKeyInProgress());

  const Header header = onDisk();
  ASSERT_EQ(header.unlockers.size(), 3u);
  // New entries go at the end: u-01 is at index 0, the recovery entry at 1 and the backup key at
  // 2.
  const Unlocker& backup = header.unlockers[2];
  EXPECT_EQ(backup.id, "u-02");
  EXPECT_EQ(backup.label, "Backup key");
  EXPECT_EQ(backup.salt, header.unlockers[0].salt) << "every key of a drive shares one salt";
  EXPECT_EQ(item()->header, header) << "the item holds the header just written";
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << "a locked drive mounts with the kept key";
  item()->lock();
  rig.settle();

  EXPECT_TRUE(unlocksWith(first));
  EXPECT_TRUE(unlocksWith(second));

  // Keys can be removed only while the drive is open, and it is opened here with the key that is
  // to stay.
  openWith(second);
  Answer<void> revoked;
  registry().revokeKey(item(), "u-01", revoked.callback());
  rig.settle();
  ASSERT_TRUE(revoked.outcome && revoked.outcome->ok());
  item()->lock();
  rig.settle();
  EXPECT_EQ(onDisk().unlockers.size(), 2u);
  EXPECT_FALSE(unlocksWith(first));
  EXPECT_TRUE(unlocksWith(second));

  // Even when the header on disk cannot be read, the copy the drive falls
  // back on no longer holds the revoked key.
  fs::remove(drives[0].layout.headerURL());
  fs::remove(drives[0].layout.backupURL());
  EXPECT_FALSE(unlocksWith(first));
  // Shows that the fallback copy is really in use; without this the first key's refusal could
  // simply mean that no header was found.
  EXPECT_TRUE(unlocksWith(second));
}

TEST_F(BackupKey, TheKeyThatIsAlreadyRegisteredIsRefusedAsItsOwnBackup) {
  auto first = plugKey();
  addDrive("Work");
  startEmpty();
  const std::string before = headerBytes();
  // A baseline for the check below: the refusal must not leave a further credential on the key.
  const std::size_t credentials = first->credentialCount();
  ASSERT_TRUE(unlockWith(first).ok());
  auto enrolled = enrolWith(first);
  EXPECT_TRUE(failsWith<KeyAlreadyRegisteredError>(enrolled));
  EXPECT_TRUE(touches.empty()) << "refused before any touch";
  EXPECT_EQ(first->credentialCount(), credentials);
  EXPECT_EQ(headerBytes(), before);
  EXPECT_FALSE(registry().addKeyInProgress());
}

TEST_F(BackupKey, CancellingWhileTheNewKeyWaitsForItsTouchWritesNothing) {
  auto first = plugKey();
  auto second = plugKey();
  addDrive("Work");
  startEmpty();
  const std::string before = headerBytes();
  ASSERT_TRUE(unlockWith(first).ok());

  second->touchOnlyWhenTold();
  slot->insert(second);
  Answer<void> answer;
  registry().addKeyEnroll([](int) {}, answer.callback());
  runUntil([&] { return second->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });
  // The cancel comes before the touch, so the key's answer reaches a flow that has already ended.
  // The touch is still given afterwards, so that the pending request can finish.
  registry().addKeyCancel();
  second->touchAutomatically();
  second->touch();
  rig.settle();
  ASSERT_TRUE(answer.outcome);
  EXPECT_TRUE(failsWith(*answer.outcome, FenwardenError::Code::cancelled));
  EXPECT_EQ(headerBytes(), before);
  EXPECT_TRUE(rig.state(0).is<VaultState::Locked>());
  EXPECT_FALSE(registry().addKeyInProgress());
}

TEST_F(BackupKey, ALockTriggerDuringTheHeaderWriteKeepsTheKeyAndTheDriveLocked) {
  lockTriggerDuringTheHeaderWrite([&] { registry().lockAllMounted(); });  // the screen locked
}

// Once the new key's header is being written, a key pulled is no longer the
// swap of the two keys: it locks, whatever the grace period.
TEST_F(BackupKey, AKeyPulledDuringTheHeaderWriteKeepsTheKeyAndTheDriveLocked) {
  lockTriggerDuringTheHeaderWrite([&] { registry().handleRemove(); });
}

TEST_F(BackupKey, AProofThatArrivesAfterACancelKeepsNothing) {
  auto first = plugKey();
  addDrive("Work");
  startEmpty();
  first->touchOnlyWhenTold();
  slot->insert(first);
  Answer<void> answer;
  registry().addKeyUnlock(item(), answer.callback());
  runUntil([&] { return first->waitUntilAwaitingTouch(1, std::chrono::milliseconds(1)); });
  registry().addKeyCancel();
  first->touchAutomatically();
  first->touch();
  rig.settle();
  ASSERT_TRUE(answer.outcome);
  EXPECT_TRUE(failsWith(*answer.outcome, FenwardenError::Code::cancelled));
  EXPECT_FALSE(registry().addKeyInProgress());
  // The code is the one an enrolment gets when no proof was ever given, so the late proof left
  // nothing behind.
  EXPECT_TRUE(failsWith(enrolWith(first), FenwardenError::Code::unwrapFailed)) << "nothing was kept";
}

TEST_F(BackupKey, APINThatIsTheDecoyPasswordIsRefusedBeforeItReachesTheNewKey) {
  auto [first, second] = pinDriveWithTwoKeys();
  // Equal to the second key's correct PIN, so the refusal below cannot come from a wrong PIN.
  rig.decoyPassword = "5678";
  const std::string before = headerBytes();

  rig.ui->answerPIN("1234");
  ASSERT_TRUE(unlockWith(first).ok());
  EXPECT_TRUE(registry().addKeyRequirePIN());
  rig.ui->answerPIN("5678");
  auto enrolled = enrolWith(second);
  EXPECT_TRUE(failsWith<DecoyPINConflictError>(enrolled));
  EXPECT_EQ(second->pinRetries(), 8) << "the decoy password never reached the key";
  EXPECT_EQ(second->credentialCount(), 0u);
  EXPECT_EQ(headerBytes(), before);
  EXPECT_FALSE(registry().addKeyInProgress());
}

TEST_F(BackupKey, WithAPINTheNewKeysPINIsTypedOnceForBothTouches) {
  auto [first, second] = pinDriveWithTwoKeys();
  rig.ui->answerPIN("1234");
  ASSERT_TRUE(unlockWith(first).ok());
  // Empties the record of the first key's prompt, so the count below covers the enrolment alone.
  rig.ui->take();
  rig.ui->answerPIN("5678");
  ASSERT_TRUE(enrolWith(second).ok());
  const auto lines = rig.ui->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "requestPIN Secret"), 1);
  // The unlock is a new request and needs its own answer; the PIN typed for the enrolment does not
  // serve it.
  rig.ui->answerPIN("5678");
  EXPECT_TRUE(unlocksWith(second)) << "the PIN-protected backup key opens the drive";
}

TEST_F(BackupKey, AKeyRevokedWhileTheFlowRanDoesNotComeBackWithTheNewOne) {
  auto first = plugKey();
  auto second = plugKey();
  auto third = plugKey();
  lockedWithBackup(first, second);

  openWith(first);
  ASSERT_TRUE(unlockWith(first).ok());  // the flow keeps the header with u-02
  Answer<void> revoked;
  registry().revokeKey(item(), "u-02", revoked.callback());
  rig.settle();
  ASSERT_TRUE(revoked.outcome && revoked.outcome->ok());
  // The new entry has to be added to the header as it is now, not to the one kept at the proof.
  // Starting from u-01, u-recovery and u-02, the revocation leaves two and the third key makes
  // three; building on the kept header would give four.
  ASSERT_TRUE(enrolWith(third).ok());

  const Header header = onDisk();
  ASSERT_EQ(header.unlockers.size(), 3u);
  EXPECT_EQ(header.unlockers[0].id, "u-01");
  EXPECT_EQ(header.unlockers[1].id, "u-recovery");
  EXPECT_EQ(header.unlockers[2].label, "Backup key");
  item()->lock();
  rig.settle();
  EXPECT_FALSE(unlocksWith(second)) << "the revoked key came back";
  EXPECT_TRUE(unlocksWith(third));
}

TEST_F(BackupKey, EnrolmentNeedsAProofFirstAndEveryLockTriggerEndsTheFlow) {
  auto first = plugKey();
  auto second = plugKey();
  addDrive("Work");
  startEmpty();
  EXPECT_TRUE(failsWith(enrolWith(second), FenwardenError::Code::unwrapFailed));
  EXPECT_FALSE(registry().addKeyInProgress());

  // Each trigger gets a proof of its own in the loop. Quit stands last because nothing here takes
  // it back and the registry begins no drive unlock after it; a new trigger belongs before it.
  const std::vector<std::pair<const char*, std::function<void()>>> triggers = {
      {"panic", [&] { registry().panicLock(); }},
      {"screen lock or idle", [&] { registry().lockAllMounted(); }},
      {"sleep", [&] { registry().handleSleep({}); }},
      {"quit", [&] { registry().lockAllForQuit([] {}); }},
  };
  for (const auto& [what, trigger] : triggers) {
    ASSERT_TRUE(unlockWith(first).ok()) << what;
    trigger();
    rig.settle();
    EXPECT_FALSE(registry().addKeyInProgress()) << what;
    EXPECT_TRUE(failsWith(enrolWith(second), FenwardenError::Code::unwrapFailed)) << what;
  }
  // Covers all five refused enrolments, the one without a proof and one after each trigger: none
  // made a credential on the second key.
  EXPECT_EQ(second->credentialCount(), 0u);
}

// The menu's Lock that goes ahead, and a volume that vanished, lock an open
// drive as every other trigger does: the addition proved on it ends there,
// and its enrolment neither writes a key nor mounts the locked drive.
TEST_F(BackupKey, TheMenusLockAndAVanishedVolumeEndTheAdditionOfAnOpenDrive) {
  auto first = plugKey();
  auto second = plugKey();
  addDrive("Work");
  startEmpty();
  const auto bundle = drives[0].layout.containerURL();
  const std::vector<std::pair<const char*, std::function<void()>>> triggers = {
      {"menu lock", [&] { item()->lock(); }},
      {"volume gone",
       [&] {
         // Read while the drive is still open, since the state is expected to be locked
         // afterwards. The image is marked as gone before the unmount is reported, because the
         // registry checks the image's status when it hears of one.
         const auto mount = rig.state(0).mountPoint();
         rig.volumes->setAttached(bundle, std::nullopt);
         registry().handleUnmount(mount ? mount->path.string() : std::string());
       }},
  };
  for (const auto& [what, trigger] : triggers) {
    SCOPED_TRACE(what);
    slot->insert(first);
    unlockDrive(0);
    ASSERT_TRUE(unlockWith(first).ok());
    // Drops the attach made by unlockDrive, so that an attach found below can only come from the
    // trigger or the refused enrolment.
    rig.volumes->takeCalls();
    trigger();
    rig.settle();
    EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
    EXPECT_FALSE(registry().addKeyInProgress());
    EXPECT_TRUE(failsWith(enrolWith(second), FenwardenError::Code::unwrapFailed));
    EXPECT_TRUE(volumeCalls("attach").empty()) << "the locked drive was mounted again";
  }
  EXPECT_EQ(second->credentialCount(), 0u);
}

TEST_F(BackupKey, RevokingKeepsTwoWaysToUnlockAndAnUnknownIdWritesNothing) {
  auto only = plugKey();
  addDrive("Work");
  startEmpty();
  openWith(only);
  const std::string before = headerBytes();
  struct Case {
    const char* id;
    // Empty means that the call is expected to succeed.
    std::optional<FenwardenError::Code> expected;
  };
  // The drive has two entries, u-01 and u-recovery. Removing either would leave one, so both are
  // refused, whereas going from three to two is allowed elsewhere in these tests. The unknown u-09
  // succeeds without a write, which is why one `before` serves every case.
  for (const Case& c : std::vector<Case>{{"u-09", std::nullopt},
                                         {"u-recovery", FenwardenError::Code::wouldLeaveTooFewUnlockers},
                                         {"u-01", FenwardenError::Code::wouldLeaveTooFewUnlockers}}) {
    Answer<void> answer;
    registry().revokeKey(item(), c.id, answer.callback());
    rig.settle();
    ASSERT_TRUE(answer.outcome) << c.id;
    if (c.expected) {
      EXPECT_TRUE(failsWith(*answer.outcome, *c.expected)) << c.id;
    } else {
      EXPECT_TRUE(answer.outcome->ok()) << c.id;
    }
    EXPECT_EQ(headerBytes(), before) << c.id;
  }
}

// Only an open drive's keys are removed: a removal that comes after the
// drive locked (a window that outlived the lock, a late answer) changes
// nothing and says so.
TEST_F(BackupKey, RevokingOnALockedDriveIsRefusedAndWritesNothing) {
  auto first = plugKey();
  auto second = plugKey();
  lockedWithBackup(first, second);
  ASSERT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
  const std::string before = headerBytes();

  Answer<void> answer;
  registry().revokeKey(item(), "u-02", answer.callback());
  rig.settle();
  ASSERT_TRUE(answer.outcome);
  EXPECT_TRUE(failsWith<DriveLockedError>(*answer.outcome));
  EXPECT_EQ(headerBytes(), before);
  // The key whose removal was refused must still work, not merely still be listed.
  EXPECT_TRUE(unlocksWith(second));
}

// A lock that begins while a removal reads the drive's header ends what the
// unlock allowed as surely as one before it: the removal writes nothing and
// says the drive is locked.
TEST_F(BackupKey, RevokingIsRefusedWhenTheDriveLocksWhileItsHeaderIsRead) {
  auto first = plugKey();
  auto second = plugKey();
  lockedWithBackup(first, second);
  openWith(first);
  const std::string before = headerBytes();

  std::function<void()> held;
  // In place only around the revoke call, so it catches the header read that call starts. `held`
  // has room for one piece of work; a second would replace the first.
  setThreadStarterForTesting([&](std::function<void()> body) { held = std::move(body); });
  Answer<void> answer;
  registry().revokeKey(item(), "u-02", answer.callback());
  // Reset before the ASSERT below, which may leave the test early while the starter still refers
  // to the local `held`.
  setThreadStarterForTesting({});
  ASSERT_TRUE(held) << "the removal did no blocking work";
  item()->lock();
  kavri::test::settle(*rig.executor, 1);  // the removal's read stays held
  ASSERT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
  // The read finishes only now, with the drive already locked, so the removal has to look at the
  // state again after reading. Joining first makes sure its result is there to settle.
  std::thread(std::move(held)).join();
  rig.settle();
  ASSERT_TRUE(answer.outcome);
  EXPECT_TRUE(failsWith<DriveLockedError>(*answer.outcome));
  EXPECT_EQ(headerBytes(), before);
  EXPECT_TRUE(unlocksWith(second));
}

TEST_F(BackupKey, AKeyThatIsNotTheDrivesCannotProveAnythingAndInsertionsStayIgnoredUntilCancel) {
  auto first = plugKey();
  auto stranger = plugKey();
  addDrive("Work");
  startEmpty();
  EXPECT_TRUE(failsWith(unlockWith(stranger), FenwardenError::Code::credentialNotOnThisKey));
  EXPECT_TRUE(registry().addKeyInProgress()) << "the wizard still shows its failure";
  // The failed proof left the flow open but kept nothing, so enrolling fails just as it does
  // without a proof.
  EXPECT_TRUE(failsWith(enrolWith(stranger), FenwardenError::Code::unwrapFailed));
  ASSERT_TRUE(unlockWith(first).ok()) << "a second try starts afresh";
  registry().addKeyCancel();
  EXPECT_FALSE(registry().addKeyInProgress());
}
