// The Lock the user chooses from the menu: a normal detach first; programs
// holding the drive are named and closed only on the user's yes, a no keeps
// the drive unlocked and says so; every lock the system orders meanwhile
// goes on by force without waiting for the answer. A full disk keeps a
// chosen lock from happening, and a lock the system orders tells what was
// lost.
#include <gtest/gtest.h>

#include <algorithm>

#include "RegistryKit/RegistryTestSupport.hpp"
#include "VolumeKit/DetachFailures.hpp"

using namespace kavri;
using namespace kavri::test;

namespace {

class MenuLock : public RegistryTest {
 protected:
  void SetUp() override {
    addDrive("Work");
    startRegistry();
  }
  std::filesystem::path bundle() { return drives[0].layout.containerURL(); }
  VaultState state() { return rig.state(0); }
  // Unlocked, with programs holding the volume: a normal detach fails.
  void unlockHeld() {
    unlockDrive(0);
    ASSERT_TRUE(state().is<VaultState::Unlocked>()) << state().description();
    rig.volumes->setBusy(bundle(), true);
    rig.volumes->setHolders(bundle(), {{4242, "editor"}, {4243, "editor"}, {77, "bash"}});
    rig.ui->take();
    rig.volumes->takeCalls();
  }
  bool forcedADetach() {
    const auto calls = rig.volumes->calls();
    return std::any_of(calls.begin(), calls.end(), [](const FakeVolumes::Call& c) { return c.what == "forceDetach"; });
  }
  bool noticed(const std::string& notice) {
    const auto all = rig.ui->notices();
    return std::find(all.begin(), all.end(), "Work: " + notice) != all.end();
  }
};

}  // namespace

TEST_F(MenuLock, ProgramsHoldingTheDriveAreClosedOnlyOnTheUsersYes) {
  unlockHeld();
  rig.item(0)->lock();
  rig.settle();
  EXPECT_TRUE(rig.ui->saw("ask Work: editor, editor, bash"));
  EXPECT_TRUE(state().is<VaultState::Detaching>()) << state().description();
  EXPECT_FALSE(forcedADetach()) << "a program was ended without asking";

  ASSERT_TRUE(rig.ui->answerQuestion(false));
  rig.settle();
  EXPECT_TRUE(state().is<VaultState::Unlocked>()) << state().description();
  EXPECT_TRUE(noticed("staysUnlocked(declined)"));
  EXPECT_TRUE(rig.volumes->attached(bundle()));
  EXPECT_FALSE(forcedADetach());

  rig.item(0)->lock();
  rig.settle();
  ASSERT_TRUE(rig.ui->answerQuestion(true));
  rig.settle();
  EXPECT_TRUE(state().is<VaultState::Locked>()) << state().description();
  EXPECT_TRUE(noticed("forcedLock(editor, bash)")) << "the notice names each program ended once";
  EXPECT_FALSE(rig.volumes->attached(bundle()));
}

TEST_F(MenuLock, NothingHoldingTheDriveLocksWithoutAQuestion) {
  unlockDrive(0);
  rig.ui->take();
  rig.item(0)->lock();
  rig.settle();
  EXPECT_TRUE(state().is<VaultState::Locked>()) << state().description();
  for (const auto& line : rig.ui->lines()) EXPECT_NE(line.rfind("ask ", 0), 0u) << line;
  EXPECT_TRUE(noticed("relocked"));
}

// Key removal, the panic shortcut, sleep and quit lock without asking, and
// the question that was up goes.
TEST_F(MenuLock, EveryLockTheSystemOrdersGoesOnWithoutTheAnswer) {
  const std::vector<std::pair<const char*, std::function<void()>>> triggers = {
      {"key removal", [&] { rig.registry->handleRemove(); }},
      {"panic", [&] { rig.registry->panicLock(); }},
      {"sleep", [&] { rig.registry->handleSleep({}); }},
      {"quit", [&] { rig.registry->lockAllForQuit([] {}); }},  // last: nothing unlocks after it
  };
  for (const auto& [what, trigger] : triggers) {
    SCOPED_TRACE(what);
    unlockHeld();
    rig.item(0)->lock();
    rig.settle();
    ASSERT_TRUE(state().is<VaultState::Detaching>()) << state().description();
    trigger();
    rig.settle();
    EXPECT_TRUE(state().is<VaultState::Locked>()) << state().description();
    EXPECT_TRUE(rig.ui->saw("dismissQuestion " + rig.item(0)->id));
    EXPECT_FALSE(rig.ui->answerQuestion(false)) << "the question outlived the lock";
    EXPECT_FALSE(rig.volumes->attached(bundle()));
    rig.volumes->setBusy(bundle(), false);
  }
}

TEST_F(MenuLock, AFullDiskKeepsAChosenLockOpenAndALockTheSystemOrdersSaysWhatWasLost) {
  unlockDrive(0);
  rig.volumes->setDiskFull(bundle(), true);
  rig.ui->take();
  rig.volumes->takeCalls();
  rig.item(0)->lock();
  rig.settle();
  EXPECT_TRUE(state().is<VaultState::Unlocked>()) << state().description();
  EXPECT_TRUE(noticed("staysUnlocked(syncFailed(attached, stderr: No space left on device))"));
  EXPECT_TRUE(rig.volumes->attached(bundle())) << "the last changes stay in the open drive";
  EXPECT_FALSE(forcedADetach());

  rig.registry->handleRemove();
  rig.settle();
  EXPECT_TRUE(state().is<VaultState::Locked>()) << state().description();
  EXPECT_TRUE(noticed("relocked"));
  EXPECT_TRUE(noticed("changesLost"));
  EXPECT_FALSE(noticed("forcedLock()")) << "nothing was ended";
}

// Only a drive in use is a question: every other way a normal detach can fail
// keeps the drive unlocked and says why, in the words of that failure, even
// with programs working in the drive that the question would have named.
TEST_F(MenuLock, OnlyABusyDriveAsksAndEveryOtherFailureIsToldInItsOwnWords) {
  unlockDrive(0);
  rig.volumes->setHolders(bundle(), {{4242, "editor"}});
  for (const auto& c : notBusyDetachFailures()) {
    SCOPED_TRACE(c.status);
    const FenwardenError error = c.error();
    ASSERT_FALSE(error.is(FenwardenError::Code::volumeBusy));
    rig.volumes->failNormalDetach(bundle(), error);
    rig.ui->take();
    rig.volumes->takeCalls();
    rig.item(0)->lock();
    rig.settle();
    for (const auto& line : rig.ui->lines()) EXPECT_NE(line.rfind("ask ", 0), 0u) << line;
    EXPECT_TRUE(state().is<VaultState::Unlocked>()) << state().description();
    EXPECT_TRUE(noticed("staysUnlocked(" + error.description() + ")"));
    EXPECT_TRUE(rig.volumes->attached(bundle()));
    EXPECT_FALSE(forcedADetach()) << "a program was ended without asking";
  }

  // The busy answer, and it alone, asks.
  rig.volumes->failNormalDetach(bundle(), std::nullopt);
  rig.volumes->setBusy(bundle(), true);
  rig.ui->take();
  rig.item(0)->lock();
  rig.settle();
  EXPECT_TRUE(rig.ui->saw("ask Work: editor"));
  ASSERT_TRUE(rig.ui->answerQuestion(false));
  rig.settle();
  EXPECT_TRUE(state().is<VaultState::Unlocked>()) << state().description();
  EXPECT_TRUE(rig.volumes->attached(bundle()));
}
