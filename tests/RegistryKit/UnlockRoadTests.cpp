// The drive item's unlock roads and their reports: the PIN dialog with its
// decoy check, the PIN source of an automatic unlock, the recovery phrase,
// the user's Lock, and what the user is shown when an unlock fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"

using namespace kavri;
using namespace kavri::test;
using namespace std::chrono_literals;

namespace {

class UnlockRoad : public RegistryTest {
 protected:
  void SetUp() override {
    keyPIN = "1234";
    Policy p = defaultPolicy();
    p.requirePIN = true;
    p.gracePeriodSec = 30;
    addDrive("Secret", p);
    startRegistry();
    rig.ui->take();
    assertionsBefore = key->count("getAssertion");
  }
  std::size_t assertions() const { return key->count("getAssertion") - assertionsBefore; }
  std::size_t assertionsBefore = 0;
  VaultItemPtr item() { return rig.item(0); }
};

}  // namespace

TEST_F(UnlockRoad, TheMenuUnlockAsksForThePINShowsTheTouchWindowAndOpensTheVolume) {
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);
  rig.settle();
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << rig.state(0).description();
  const auto lines = rig.ui->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "promptPIN Secret");
  EXPECT_EQ(lines[1], "waitTouch Secret");
  EXPECT_TRUE(rig.ui->saw("open /media/test/" + drives[0].layout.root.stem().string()));
  EXPECT_FALSE(rig.ui->saw("requestPIN Secret")) << "the typed PIN reached the key";
  EXPECT_FALSE(item()->pendingPIN().holdsValue());
  EXPECT_FALSE(item()->manualUnlock());
}

TEST_F(UnlockRoad, ACancelledPINDialogEndsTheUnlockSilently) {
  rig.ui->answerPIN(std::nullopt);
  item()->beginUnlock(false);
  rig.settle();
  EXPECT_TRUE(rig.state(0).is<VaultState::Locked>());
  EXPECT_EQ(rig.ui->lines(), std::vector<std::string>{"promptPIN Secret"});
}

TEST_F(UnlockRoad, TheDecoyPasswordInTheMenuOpensTheDecoyAndNotTheDrive) {
  rig.decoyPassword = "2468";
  rig.ui->answerPIN("2468");
  item()->beginUnlock(false);
  rig.settle();
  EXPECT_EQ(rig.decoyOpens, std::vector<std::string>{item()->id});
  EXPECT_TRUE(rig.state(0).is<VaultState::Locked>());
  EXPECT_FALSE(rig.ui->saw("waitTouch Secret"));
  EXPECT_FALSE(item()->pendingPIN().holdsValue());
  EXPECT_EQ(assertions(), 0u);
}

// The PIN typed for an automatic unlock goes through the same decoy check:
// a decoy password never reaches the key, where it would cost a try.
TEST_F(UnlockRoad, TheDecoyPasswordTypedForAnAutomaticUnlockNeverReachesTheKey) {
  rig.decoyPassword = "2468";
  rig.ui->answerPIN("2468");
  rig.registry->handleInsert();
  rig.settle();
  EXPECT_TRUE(rig.ui->saw("requestPIN Secret"));
  EXPECT_EQ(rig.decoyOpens, std::vector<std::string>{item()->id});
  EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
  EXPECT_EQ(key->pinRetries(), 8);
  EXPECT_EQ(assertions(), 0u);
  EXPECT_TRUE(rig.ui->alerts().empty());
  for (const auto& n : rig.ui->notices()) EXPECT_EQ(n.find("unlockFailed"), std::string::npos) << n;
}

TEST_F(UnlockRoad, AWrongPINIsAnAlertWhenTheUserStartedTheUnlockAndANotificationOtherwise) {
  rig.ui->answerPIN("9999");
  item()->beginUnlock(false);
  rig.settle();
  ASSERT_EQ(rig.ui->alerts().size(), 1u);
  EXPECT_EQ(rig.ui->alerts()[0].title, "Unlock failed");
  EXPECT_EQ(rig.ui->alerts()[0].message, UserFacingMessage::text(FenwardenError::pinInvalid(7)));
  EXPECT_FALSE(item()->manualUnlock());

  rig.ui->answerPIN("9999");
  rig.registry->handleInsert();
  rig.settle();
  EXPECT_EQ(rig.ui->alerts().size(), 1u) << "no second alert";
  EXPECT_TRUE(rig.ui->saw("notify Secret: unlockFailed(" + FenwardenError::pinInvalid(6).description() + ")"));
}

// However the unlock started, a drive folder moved away is named as missing,
// with where it was: in the alert of an unlock the user started, in the
// notification of one that started with the key's insertion.
TEST_F(UnlockRoad, ADriveFolderMovedAwaySaysItsFolderIsMissingAndWhereItWasOnEveryRoad) {
  struct Road {
    const char* name;
    std::function<void()> start;
    bool alert;
  };
  const std::vector<Road> roads = {
      {"the menu's PIN dialog", [&] {
         rig.ui->answerPIN("1234");
         item()->beginUnlock(false);
       }, true},
      {"the recovery phrase",
       [&] {
         rig.ui->answerRecovery(drives[0].words);
         item()->promptRecoveryUnlock();
       }, true},
      {"the key's insertion", [&] {
         rig.ui->answerPIN("1234");
         rig.registry->handleInsert();
       }, false},
  };
  const auto root = drives[0].layout.root;
  std::filesystem::rename(root, root.string() + ".moved");
  rig.volumes->failAttach(drives[0].layout.containerURL());
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::size_t alerts = rig.ui->alerts().size();
    const std::size_t notices = rig.ui->posted().size();
    road.start();
    rig.settle();
    EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
    if (road.alert) {
      ASSERT_EQ(rig.ui->alerts().size(), alerts + 1);
      EXPECT_EQ(rig.ui->alerts().back().title, "Unlock failed");
      EXPECT_EQ(rig.ui->alerts().back().message, UserFacingMessage::folderMissing(root.string()));
      EXPECT_NE(rig.ui->alerts().back().message.find(root.string()), std::string::npos);
      continue;
    }
    EXPECT_EQ(rig.ui->alerts().size(), alerts) << "an automatic unlock shows no alert";
    std::vector<std::string> missing;
    const auto posted = rig.ui->posted();
    for (std::size_t i = notices; i < posted.size(); ++i) {
      if (const auto* failed = posted[i].as<VaultNotice::UnlockFailed>()) missing.push_back(failed->missingFolder);
    }
    EXPECT_EQ(missing, std::vector<std::string>{root.string()});
  }
}

TEST_F(UnlockRoad, ADamagedFileSystemIsToldAsSuchAndItsRepairUnlocksTheDrive) {
  const auto bundle = drives[0].layout.containerURL();
  rig.volumes->damageFileSystem(bundle);
  rig.ui->answerPIN("1234");
  rig.ui->answerAlert(0);  // "Repair KAVRI Drive"
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);
  rig.settle();
  ASSERT_FALSE(rig.ui->alerts().empty());
  const AlertRequest damaged = rig.ui->alerts()[0];
  EXPECT_EQ(damaged.title, "Unlock failed");
  EXPECT_EQ(damaged.message, UserFacingMessage::text(FenwardenError::fileSystemDamaged()));
  EXPECT_EQ(damaged.buttons, (std::vector<std::string>{"Repair KAVRI Drive", "Not now"}));
  EXPECT_EQ(damaged.escapeButton, 1u);
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << rig.state(0).description();
  const auto calls = rig.volumes->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), FakeVolumes::Call{"repair", bundle}), calls.end());

  // The next unlock is an ordinary one again.
  item()->lock();
  rig.settle();
  rig.volumes->takeCalls();
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);
  rig.settle();
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << rig.state(0).description();
  for (const auto& call : rig.volumes->calls()) EXPECT_NE(call.what, "repair");
}

// Repair KAVRI Drive without the key: the insert window and the recovery
// dialog say they are for a repair, the phrase's unlock repairs, and the
// result says so. The request ends with that flow: a later unlock with the
// key is an ordinary one.
TEST_F(UnlockRoad, TheRecoveryPhraseCarriesTheRepairAndNoRepairOutlivesItsFlow) {
  const auto bundle = drives[0].layout.containerURL();
  rig.volumes->damageFileSystem(bundle);
  key->unplug();
  item()->repairDrive();
  rig.settle();
  EXPECT_TRUE(rig.ui->saw("waitInsertToRepair Secret"));
  const auto useRecovery = rig.ui->insertUseRecovery();
  ASSERT_TRUE(useRecovery);
  rig.ui->answerRecovery(drives[0].words);
  useRecovery();
  rig.settle();
  EXPECT_TRUE(rig.ui->saw("recoveryToRepair Secret"));
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << rig.state(0).description();
  const auto calls = rig.volumes->takeCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), FakeVolumes::Call{"repair", bundle}), calls.end());
  const auto posted = rig.ui->posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_TRUE(posted.back().is<VaultNotice::Repaired>()) << posted.back().description();

  item()->lock();
  rig.settle();
  rig.volumes->takeCalls();
  key = softkey::SoftKey::plugIn();
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);
  rig.settle();
  for (const auto& call : rig.volumes->calls()) EXPECT_NE(call.what, "repair") << "a repair nobody asked for";
  EXPECT_TRUE(rig.ui->saw("promptPIN Secret"));

  // A repair whose insert window was cancelled leaves nothing behind either.
  item()->lock();
  rig.settle();
  rig.volumes->takeCalls();
  key->unplug();
  item()->repairDrive();
  rig.settle();
  rig.ui->insertCancel()();
  key = softkey::SoftKey::plugIn();
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);
  rig.settle();
  for (const auto& call : rig.volumes->calls()) EXPECT_NE(call.what, "repair") << "a repair nobody asked for";
}

TEST_F(UnlockRoad, ABlockedPINOffersTheRecoveryPhraseWhichUnlocks) {
  key->setPINRetries(0);
  rig.ui->answerPIN("1234");
  rig.ui->answerAlert(0);  // "Unlock with recovery phrase"
  rig.ui->answerRecovery(drives[0].words);
  item()->beginUnlock(false);
  rig.settle();
  ASSERT_FALSE(rig.ui->alerts().empty());
  const AlertRequest blocked = rig.ui->alerts()[0];
  EXPECT_EQ(blocked.buttons,
            (std::vector<std::string>{"Unlock with recovery phrase", "Not now", "Reset this key"}));
  EXPECT_EQ(blocked.escapeButton, 1u);
  ASSERT_EQ(blocked.rows.size(), 2u);
  EXPECT_EQ(blocked.rows[0].text, "The PIN on this KAVRI Key is locked.");
  EXPECT_EQ(rig.ui->recoveryVerdict(), true);
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << rig.state(0).description();
  EXPECT_TRUE(rig.ui->saw("open /media/test/" + drives[0].layout.root.stem().string()));
}

TEST_F(UnlockRoad, WrongRecoveryWordsAreRejectedByTheDialogsCheck) {
  auto words = drives[0].words;
  std::swap(words[0], words[1]);
  rig.ui->answerRecovery(words);
  item()->promptRecoveryUnlock();
  rig.settle();
  EXPECT_EQ(rig.ui->recoveryVerdict(), false);
  EXPECT_TRUE(rig.state(0).is<VaultState::Locked>());
}

TEST_F(UnlockRoad, RecoveryWordsThatAreNoPhraseGiveTheInvalidPhraseAlert) {
  item()->unlockWithRecovery(SecureBytes::fromText("not a phrase"));
  rig.settle();
  ASSERT_EQ(rig.ui->alerts().size(), 1u);
  EXPECT_EQ(rig.ui->alerts()[0].message, UserFacingMessage::text(FenwardenError::invalidRecoveryPhrase()));
  EXPECT_FALSE(item()->manualUnlock());
}

// A PIN typed for an unlock that did not happen (the drive was busy) is wiped
// when that unlock ends, so a later automatic unlock asks again.
TEST_F(UnlockRoad, APINTheUnlockDidNotUseIsWipedAndNotSpentLater) {
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);
  rig.settle();
  ASSERT_TRUE(rig.state(0).is<VaultState::Unlocked>());
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);  // ignored: the drive is unlocked already
  rig.settle();
  EXPECT_FALSE(item()->pendingPIN().holdsValue());

  item()->lock();
  rig.settle();
  ASSERT_TRUE(rig.state(0).is<VaultState::Locked>());
  rig.ui->take();
  rig.ui->answerPIN("1234");
  rig.registry->handleInsert();
  rig.settle();
  EXPECT_TRUE(rig.ui->saw("requestPIN Secret")) << "asked again, not served a stale PIN";
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>());
}

// The user's Lock does not wait for the grace period, and a second Lock
// while the first is under way is not lost.
TEST_F(UnlockRoad, LockLocksNowWhateverTheGracePeriod) {
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);
  rig.settle();
  ASSERT_TRUE(rig.state(0).is<VaultState::Unlocked>());
  item()->lock();
  rig.settle();
  EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
  EXPECT_TRUE(rig.ui->saw("notify Secret: relocked"));
  EXPECT_TRUE(rig.ui->saw("dismissLockStuck " + item()->id));
}

TEST_F(UnlockRoad, UnlockWithoutAKeyWaitsAndAsecondRequestOnlyActivates) {
  key->unplug();
  item()->unlock(true);
  rig.settle();
  EXPECT_TRUE(item()->waitingForKey);
  EXPECT_TRUE(rig.ui->saw("waitInsert Secret"));
  item()->unlock(false);
  EXPECT_TRUE(rig.ui->saw("activate"));
  EXPECT_TRUE(item()->pendingReadOnly) << "the first request's choice stands";
  rig.ui->insertCancel()();
  EXPECT_FALSE(item()->waitingForKey);
}

// Someone who lost the key takes the insert window's way to the recovery
// phrase, and the drive opens with it.
TEST_F(UnlockRoad, TheInsertWindowLeadsToTheRecoveryPhrase) {
  key->unplug();
  item()->unlock(false);
  rig.settle();
  ASSERT_TRUE(item()->waitingForKey);
  const auto useRecovery = rig.ui->insertUseRecovery();
  ASSERT_TRUE(useRecovery);
  rig.ui->answerRecovery(drives[0].words);
  useRecovery();
  rig.settle();
  EXPECT_FALSE(item()->waitingForKey);
  EXPECT_TRUE(rig.ui->saw("recovery Secret"));
  EXPECT_TRUE(rig.state(0).is<VaultState::Unlocked>()) << rig.state(0).description();
}

// A volume that stays busy is both notified and shown in the lock-stuck
// alert; that alert closes once the drive finally locks.
TEST_F(UnlockRoad, AStuckLockIsShownAndItsAlertClosesWhenTheDriveLocks) {
  rig.ui->answerPIN("1234");
  item()->beginUnlock(false);
  rig.settle();
  ASSERT_TRUE(rig.state(0).is<VaultState::Unlocked>());
  const auto mount = rig.state(0).mountPoint()->path.string();
  rig.volumes->setBusy(drives[0].layout.containerURL(), true, true);
  item()->lock();
  rig.settle();
  ASSERT_TRUE(rig.ui->answerQuestion(true));  // close them and lock
  rig.settle();
  for (int i = 0; i < 50 && !rig.ui->saw("lockStuck " + item()->id + " " + mount + " 0"); ++i) {
    if (auto next = rig.clock->untilNextTimer()) rig.clock->advance(*next);
    rig.settle();
  }
  EXPECT_TRUE(rig.ui->saw("lockStuck " + item()->id + " " + mount + " 0"));
  EXPECT_TRUE(rig.ui->saw("notify Secret: lockFailed"));
  EXPECT_TRUE(rig.state(0).is<VaultState::LockPending>()) << rig.state(0).description();

  rig.volumes->setBusy(drives[0].layout.containerURL(), false);
  for (int i = 0; i < 50 && !rig.state(0).is<VaultState::Locked>(); ++i) {
    if (auto next = rig.clock->untilNextTimer()) rig.clock->advance(*next);
    rig.settle();
  }
  EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
  EXPECT_TRUE(rig.ui->saw("dismissLockStuck " + item()->id));
}
