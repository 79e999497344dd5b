// The decoy drive in the registry, on a ManualExecutor with images that are
// plain folders: setting, changing and removing the decoy password, opening
// the decoy with it, locking it, and the faults each guard below prevents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>

#include "FenwardenCore/DecoyVault.hpp"
#include "RegistryKit/DecoyMarker.hpp"
#include "RegistryKit/DecoyRegion.hpp"
#include "RegistryKit/DecoySetupError.hpp"
#include "RegistryKit/DecoyTestSupport.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

class DecoyDrive : public DecoyTest {
 protected:
  void SetUp() override {
    DecoyTest::SetUp();
    startWithPINDrive();
    rig.registry->markRealPartitionLimited(rig.item(0)->id);
  }
  fs::path root() { return rig.item(0)->layout.root; }
  std::size_t wrappers() {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(DecoyVaultStore::wrapperRoot(), ec)) {
      if (e.path() != rig.registry->placeholderBundle()) ++n;
    }
    return n;
  }
  bool lockNow() {
    bool locked = false;
    rig.registry->lockDecoy([&] { locked = true; });
    rig.settle();
    return locked;
  }
};

TEST_F(DecoyDrive, TheFirstPasswordOpensTheNewDecoyInPlaceOfTheDriveAndLockingClosesIt) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  EXPECT_TRUE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
  ASSERT_TRUE(rig.registry->decoyMount.get().has_value());
  ASSERT_TRUE(rig.registry->decoySession().has_value());
  EXPECT_TRUE(rig.ui->saw("open " + rig.registry->decoyMount.get()->path.string()));
  EXPECT_EQ(wrappers(), 1u);

  EXPECT_TRUE(lockNow());
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_FALSE(rig.registry->decoySession());
  EXPECT_EQ(wrappers(), 0u);

  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("decoy-pass"), root()));
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("other"), root()));
  EXPECT_TRUE(tryDecoy("decoy-pass"));
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value());
  // While it is open every PIN goes to the real unlock.
  EXPECT_FALSE(tryDecoy("decoy-pass"));
  EXPECT_TRUE(lockNow());
}

// A full disk under the open decoy is told in the very words it is told
// under the drive itself, under the drive's name.
TEST_F(DecoyDrive, AFullDiskUnderTheOpenDecoyIsToldAsUnderTheDrive) {
  const auto tellAbout = [&](const MountPoint& mount) {
    DriveWriteTrouble trouble;
    trouble.error = ENOSPC;
    trouble.since = 1000;
    if (mount.devNode) trouble.devNodes = {*mount.devNode};
    trouble.mountPoints = {mount.path.string()};
    rig.volumes->setWriteTroubles({trouble});
    const auto before = rig.ui->notices().size();
    rig.registry->handleWriteTroubleChange();
    rig.settle();
    const auto after = rig.ui->notices();
    return std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
  };
  const auto label = rig.item(0)->label();
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(rig.registry->decoyMount.get().has_value());
  EXPECT_EQ(tellAbout(*rig.registry->decoyMount.get()), std::vector<std::string>{label + ": writesWaiting(1000)"});
  // The drive's own notice (RefusedWrites tests) has the same words.
  EXPECT_TRUE(lockNow());
}

// The decoy's opening and closing, kept waiting by the disk service, say so
// as the drive's own unlock and lock do (ServiceWait tests).
TEST_F(DecoyDrive, TheDiskServiceKeepingTheDecoyWaitingIsToldAsForTheDrive) {
  const auto label = rig.item(0)->label();
  rig.volumes->sayServiceWaits(28);
  const auto before = rig.ui->notices().size();
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(rig.registry->decoyMount.get().has_value());
  EXPECT_TRUE(lockNow());
  const auto after = rig.ui->notices();
  const std::vector<std::string> told(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
  EXPECT_NE(std::find(told.begin(), told.end(), label + ": waitingForDiskService(unlock; 28)"), told.end())
      << testing::PrintToString(told);
  EXPECT_NE(std::find(told.begin(), told.end(), label + ": waitingForDiskService(lock; 28)"), told.end())
      << testing::PrintToString(told);
}

// Fault: the decoy opened in place of the unlocked drive was given the loop
// device and the place the drive's volume had; the drive's own lock, set off
// when the mount table showed its volume gone, then detached by those and
// took the decoy away, with everything written to it afterwards.
TEST_F(DecoyDrive, TheRealDrivesLockNeverTakesAwayTheDecoyInItsPlace) {
  volumes->handOutNamesAgain(true);
  rig.ui->answerPIN(keyPIN);
  rig.item(0)->beginUnlock(false);
  ASSERT_TRUE(runUntil([&] { return rig.state(0).is<VaultState::Unlocked>(); })) << rig.state(0).description();
  const auto usual = *rig.state(0).mountPoint();

  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(rig.registry->decoySession());
  const auto wrapper = rig.registry->decoySession()->wrapper;
  EXPECT_EQ(rig.registry->decoyMount.get(), usual);
  rig.registry->handleUnmount(usual.path.string());
  ASSERT_TRUE(runUntil([&] { return rig.state(0).is<VaultState::Locked>(); })) << rig.state(0).description();
  rig.settle();
  EXPECT_TRUE(volumes->isAttached(wrapper)) << "the decoy was detached by the drive's lock";
  EXPECT_TRUE(rig.registry->decoyMount.get());
  EXPECT_TRUE(lockNow());
}

TEST_F(DecoyDrive, AChangedOrRemovedPasswordLeavesTheOldOneOpeningNothing) {
  ASSERT_TRUE(setPassword("first").ok());
  ASSERT_TRUE(lockNow());
  ASSERT_TRUE(setPassword("second").ok());
  EXPECT_FALSE(rig.registry->decoyMount.get()) << "a change leaves the decoy closed";
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("first"), root()));
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("second"), root()));

  std::optional<Outcome<void>> removed;
  rig.registry->removeDecoy(rig.item(0), [&](Outcome<void> r) { removed = std::move(r); });
  rig.settle();
  ASSERT_TRUE(removed && removed->ok());
  EXPECT_FALSE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("second"), root()));
  EXPECT_FALSE(tryDecoy("second"));
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fault: setting a decoy password wrote "decoyPasswordConfigured.<id>": true
// to the settings and their last good copy, which a drive without one never
// had: the settings named the drives that have a decoy.
TEST_F(DecoyDrive, TheSettingsAreTheSameWithAndWithoutADecoyPassword) {
  const fs::path file = rig.settings->file();
  const fs::path lastGood = SettingsStore::lastGoodFile(file);
  rig.settings->setBoolean("unlockOnInsert", true);  // a file to compare, with a last good copy
  const std::string without = fileText(file);
  const std::string lastGoodWithout = fileText(lastGood);
  ASSERT_FALSE(without.empty());
  std::cout << "[ settings ] without a decoy password:\n" << without << std::endl;

  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(lockNow());
  EXPECT_TRUE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id)) << "the app still knows, this run";
  std::cout << "[ settings ] with a decoy password:\n" << fileText(file) << std::endl;
  EXPECT_EQ(fileText(file), without);
  EXPECT_EQ(fileText(lastGood), lastGoodWithout);

  ASSERT_TRUE(setPassword("second").ok());
  std::optional<Outcome<void>> removed;
  rig.registry->removeDecoy(rig.item(0), [&](Outcome<void> r) { removed = std::move(r); });
  rig.settle();
  ASSERT_TRUE(removed && removed->ok());
  EXPECT_EQ(fileText(file), without);
  EXPECT_EQ(fileText(lastGood), lastGoodWithout);
}

// The flag an older version wrote is read once at start, then gone from the
// settings and their last good copy; the decoy it told of is not lost.
TEST_F(DecoyTest, AnOlderDecoyFlagIsReadOnceThenDroppedAndTheDecoyKept) {
  keyPIN = "4321";
  Policy policy = defaultPolicy();
  policy.requirePIN = true;
  const std::string id = addDrive("Work", policy).header.vaultID;
  const fs::path bundle = drives.back().layout.containerURL();
  writeInfoPlist(bundle, bandSize8M, drive23G);
  rig.settings->setBoolean(std::string(VaultRegistry::decoyPasswordConfiguredKey) + id, true);
  rig.settings->setBoolean(std::string(VaultRegistry::decoyPasswordConfiguredKey) + "gone-drive", false);
  std::cout << "[ settings ] as an older version left them:\n" << fileText(rig.settings->file()) << std::endl;
  startRegistry();
  std::cout << "[ settings ] once started:\n" << fileText(rig.settings->file()) << std::endl;
  EXPECT_TRUE(rig.registry->isDecoyPasswordConfigured(id));
  EXPECT_FALSE(rig.registry->isDecoyPasswordConfigured("gone-drive"));
  for (const fs::path& file : {rig.settings->file(), SettingsStore::lastGoodFile(rig.settings->file())}) {
    EXPECT_EQ(fileText(file).find("decoyPasswordConfigured"), std::string::npos) << file;
  }
  SettingsStore reread(rig.settings->file());
  EXPECT_TRUE(reread.keysStartingWith(VaultRegistry::decoyPasswordConfiguredKey).empty());
}

TEST(DecoyMarker, IsKeptInsideTheOpenDriveAndTakenAwayWithItsPassword) {
  TempDir dir;
  EXPECT_FALSE(DecoyMarker::present(dir.path()));
  EXPECT_TRUE(DecoyMarker::record(dir.path(), true));
  EXPECT_TRUE(DecoyMarker::present(dir.path()));
  EXPECT_TRUE(DecoyMarker::record(dir.path(), true));
  EXPECT_TRUE(DecoyMarker::record(dir.path(), false));
  EXPECT_FALSE(DecoyMarker::present(dir.path()));
  EXPECT_TRUE(DecoyMarker::record(dir.path(), false));
  EXPECT_FALSE(DecoyMarker::record(dir.path() / "not-mounted", true)) << "a drive that is not there";
}

TEST_F(DecoyDrive, ProvisioningFillsOnlyAnEmptyRegion) {
  rig.registry->provisionDecoy(rig.item(0), rig.item(0)->id);
  rig.settle();
  const auto place = DecoyVault::bandStart(rig.item(0)->id, drive23G / bandSize8M, DecoyVault::reservedBands);
  ASSERT_TRUE(place);
  const fs::path bundle = root() / "container.sparsebundle";
  EXPECT_EQ(DecoyVaultStore::regionState(bundle, *place, DecoyVault::reservedBands),
            DecoyVaultStore::RegionState::hasDecoy);
  const auto control = fs::last_write_time(DecoyVaultStore::bandPath(bundle, *place));
  const int creates = volumes->creates();
  rig.registry->provisionDecoy(rig.item(0), rig.item(0)->id);
  rig.settle();
  EXPECT_EQ(volumes->creates(), creates);
  EXPECT_EQ(fs::last_write_time(DecoyVaultStore::bandPath(bundle, *place)), control);
  EXPECT_FALSE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
}

// A drive that is not attached is locked: it is refused as every locked
// drive is, before its limit is looked at.
TEST_F(DecoyDrive, ADriveNeverLimitedAndNotAttachedMustBeUnlockedFirst) {
  rig.registry->clearPartitionLimitFlags(rig.item(0)->id);
  std::optional<Outcome<void>> result;
  rig.registry->setDecoyPassword(SecureBytes::fromText("decoy-pass"), rig.item(0),
                                 [&](Outcome<void> r) { result = std::move(r); });
  rig.settle();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->errorAs<DecoySetupError>(), DecoySetupError::driveLocked());
  EXPECT_FALSE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
}

// Fault: an image with no band region for a decoy gave the key error text,
// though no key was involved.
TEST_F(DecoyDrive, AnImageWithoutADecoyRegionGivesTheSetUpError) {
  // 1 GiB of 8 MiB bands: fewer than a decoy region needs.
  writeInfoPlist(root() / "container.sparsebundle", bandSize8M, 1LL << 30);
  const auto result = setPassword("decoy-pass");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.errorAs<DecoySetupError>(), DecoySetupError::noDecoyRegion());
  EXPECT_FALSE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
}

TEST_F(DecoyDrive, ADriveWhoseLimitFailedOpensItsDecoyReadOnly) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(lockNow());
  rig.settings->setBoolean(std::string(VaultRegistry::realPartitionLimitFailedKey) + rig.item(0)->id, true);
  EXPECT_TRUE(tryDecoy("decoy-pass"));
  const auto readOnly = volumes->attachedReadOnly();
  EXPECT_EQ(std::count(readOnly.begin(), readOnly.end(), rig.registry->decoySession()->wrapper.string()), 1);
  EXPECT_TRUE(lockNow());
}

// Fault: a forced detach that failed went on to move the bands out of, and
// remove the wrapper from under, the still-mounted decoy, and showed it
// locked.
TEST_F(DecoyDrive, AFailedForcedDetachKeepsTheDecoyOpenAndMovesNothing) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  const auto session = *rig.registry->decoySession();
  volumes->setBusy(session.wrapper, true);
  // A band the decoy wrote while open: it must stay where the image sees it.
  std::ofstream(session.wrapper / "bands" / "7") << "new";

  EXPECT_TRUE(lockNow());
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value());
  EXPECT_TRUE(rig.registry->decoySession().has_value());
  EXPECT_EQ(rig.registry->lastError.get(), std::optional<std::string>(VaultRegistry::decoyBusyText));
  EXPECT_TRUE(fs::exists(session.wrapper / "bands" / "7"));

  volumes->setBusy(session.wrapper, false);
  EXPECT_TRUE(lockNow());
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_FALSE(fs::exists(session.wrapper));
  // The new band now lives in the next free slot.
  EXPECT_TRUE(fs::exists(DecoyVaultStore::bandPath(session.bundle, session.start + 1 +
                                                                       static_cast<std::int64_t>(session.indices.size()))));
}

// Fault: a lock trigger that came while the decoy was being opened was lost
// and the decoy stayed open.
TEST_F(DecoyDrive, ALockDuringTheOpeningIsHonouredBeforeTheDecoyIsPublished) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(lockNow());
  rig.ui->take();

  std::optional<bool> answer;
  rig.registry->tryUnlockDecoy(SecureBytes::fromText("decoy-pass"), rig.item(0), [&](bool a) { answer = a; });
  ASSERT_TRUE(runUntil([&] { return rig.registry->decoyOpening(); }));
  bool locked = false;
  rig.registry->lockDecoy([&] { locked = true; });
  rig.settle();

  EXPECT_EQ(answer, std::optional<bool>(true));
  EXPECT_TRUE(locked);
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_FALSE(rig.registry->decoySession());
  EXPECT_EQ(wrappers(), 0u);
  for (const auto& line : rig.ui->lines()) EXPECT_FALSE(line.starts_with("open ")) << line;
}

// Fault: the real drive, detached by the opening, reached "locked" and its
// placeholder took the name "KAVRI" before the decoy was attached.
TEST_F(DecoyDrive, NoPlaceholderIsAttachedWhileTheDecoyIsOpening) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(lockNow());
  rig.registry->detachPlaceholder({});
  rig.settle();
  ASSERT_FALSE(rig.registry->placeholderMount());

  std::optional<bool> answer;
  rig.registry->tryUnlockDecoy(SecureBytes::fromText("decoy-pass"), rig.item(0), [&](bool a) { answer = a; });
  ASSERT_TRUE(runUntil([&] { return rig.registry->decoyOpening(); }));
  const auto before = volumes->attaches().size();
  rig.registry->ensurePlaceholderAttached(rig.item(0), {});
  rig.settle();

  EXPECT_EQ(answer, std::optional<bool>(true));
  const auto attaches = volumes->attaches();
  ASSERT_GT(attaches.size(), before);
  for (std::size_t i = before; i < attaches.size(); ++i) {
    EXPECT_EQ(attaches[i], rig.registry->decoySession()->wrapper) << "only the decoy is attached meanwhile";
  }
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value());
  EXPECT_FALSE(rig.registry->placeholderMount());
  EXPECT_TRUE(lockNow());
  // Closed again, the first drive (locked) gets its placeholder back.
  EXPECT_TRUE(rig.registry->placeholderMount().has_value());
}

// Fault: two decoy operations of one drive ran at once and rewrote the
// region under each other.
// Fault (from reading): a placeholder attach that failed kept the mount point
// of an earlier placeholder, which a later detach would then act on.
TEST_F(DecoyDrive, AFailedPlaceholderAttachDropsAStaleMountPoint) {
  const auto before = rig.registry->placeholderMount();
  ASSERT_TRUE(before);
  volumes->detach(*before, true);  // gone from outside
  volumes->failAttachesUnder(DecoyVaultStore::wrapperRoot());
  rig.registry->ensurePlaceholderAttached(rig.item(0), {});
  rig.settle();
  EXPECT_FALSE(rig.registry->placeholderMount());
}

// Quitting with the decoy open closes it first: its new band is recorded,
// its wrapper goes, and no placeholder stays behind.
TEST_F(DecoyDrive, QuittingWithTheDecoyOpenClosesItAndKeepsWhatItHolds) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  const auto wrapper = rig.registry->decoySession()->wrapper;
  std::ofstream(DecoyVaultStore::bandPath(wrapper, 64)) << "written in the decoy";
  bool quit = false;
  rig.registry->lockAllForQuit([&] { quit = true; });
  rig.settle();
  EXPECT_TRUE(quit);
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_FALSE(rig.registry->decoySession());
  EXPECT_EQ(wrappers(), 0u);
  EXPECT_FALSE(rig.registry->placeholderMount());
  // The next start of the program opens it with what it held.
  startRegistry();
  rig.registry->markRealPartitionLimited(rig.item(0)->id);
  ASSERT_TRUE(tryDecoy("decoy-pass"));
  ASSERT_TRUE(rig.registry->decoySession());
  std::ifstream band(DecoyVaultStore::bandPath(rig.registry->decoySession()->wrapper, 64));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(band), {}), "written in the decoy");
  EXPECT_TRUE(lockNow());
}

// Fault: a lock on a disk without room to record the decoy's new bands left
// it open with only an error in the menu, and a quit then went on and let
// the guard drop what it held without a word. Both now tell the user, in
// words that fit any drive and under the drive's own label, and move nothing.
TEST_F(DecoyDrive, ADiskWithoutRoomKeepsTheDecoyAsItIsAndSaysSo) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  const auto session = *rig.registry->decoySession();
  const fs::path written = DecoyVaultStore::bandPath(session.wrapper, 64);
  std::ofstream(written) << "written in the decoy";
  // Bands larger than any free space: no room for a new control band.
  writeInfoPlist(session.bundle, 1LL << 50, drive23G);
  const std::string label = rig.item(0)->label();
  rig.ui->take();

  lockNow();
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value());
  const auto afterLock = rig.ui->notices();
  EXPECT_NE(std::find(afterLock.begin(), afterLock.end(), label + ": staysUnlocked(syncFailed(attached, stderr: ))"), afterLock.end())
      << "the failed lock told nobody";

  bool quit = false;
  rig.registry->lockAllForQuit([&] { quit = true; });
  rig.settle();
  EXPECT_TRUE(quit);
  const auto afterQuit = rig.ui->notices();
  EXPECT_NE(std::find(afterQuit.begin(), afterQuit.end(), label + ": changesLost"), afterQuit.end())
      << "the quit dropped what the drive held without a word";
  EXPECT_TRUE(fs::exists(written)) << "the band stays where the open image has it";
  for (const auto& line : rig.ui->lines()) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("decoy"), std::string::npos) << line;
  }
}

// Fault: a band that would not move into its slot as the decoy closed (an
// I/O error, a full disk, something in the way) was passed over in silence:
// the wrapper went with the bands not yet moved, and those already moved lay
// in slots no band list names. Now the bands stay where the image has them,
// the user is told as for a disk without room, and a later lock records
// every one.
TEST_F(DecoyDrive, ABandThatWillNotMoveKeepsEveryBandTheDecoyWrote) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  const auto session = *rig.registry->decoySession();
  const std::vector<std::pair<std::int64_t, std::string>> written = {{64, "first"}, {65, "second"}, {66, "third"}};
  for (const auto& [band, text] : written) std::ofstream(DecoyVaultStore::bandPath(session.wrapper, band)) << text;
  const auto text = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The first band moves; the second's slot holds what cannot be removed.
  const auto firstSlot = session.start + 1 + static_cast<std::int64_t>(session.indices.size());
  const fs::path inTheWay = DecoyVaultStore::bandPath(session.bundle, firstSlot + 1);
  fs::create_directories(inTheWay / "inside");
  const std::string label = rig.item(0)->label();
  rig.ui->take();

  lockNow();
  EXPECT_TRUE(rig.registry->decoySession().has_value()) << "the decoy closed without all its bands";
  const auto notices = rig.ui->notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), label + ": staysUnlocked(syncFailed(attached, stderr: ))"),
            notices.end())
      << "the failed lock told nobody";
  for (const auto& [band, content] : written) {
    EXPECT_EQ(text(DecoyVaultStore::bandPath(session.wrapper, band)), content) << band;
  }
  EXPECT_FALSE(fs::exists(DecoyVaultStore::bandPath(session.bundle, firstSlot)))
      << "a band lies in a slot no band list names";

  fs::remove_all(inTheWay);
  EXPECT_TRUE(lockNow());
  EXPECT_FALSE(rig.registry->decoySession());
  EXPECT_EQ(wrappers(), 0u);
  ASSERT_TRUE(tryDecoy("decoy-pass"));
  ASSERT_TRUE(rig.registry->decoySession());
  for (const auto& [band, content] : written) {
    EXPECT_EQ(text(DecoyVaultStore::bandPath(rig.registry->decoySession()->wrapper, band)), content) << band;
  }
  EXPECT_TRUE(lockNow());
  for (const auto& line : rig.ui->lines()) {
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("decoy"), std::string::npos) << line;
  }
}

// Pulling the key locks the open decoy like any drive, and the real drive
// stays locked.
TEST_F(DecoyDrive, PullingTheKeyWhileTheDecoyIsOpenLocksIt) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(rig.registry->decoyMount.get());
  rig.registry->handleRemove();
  rig.settle();
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_FALSE(rig.registry->decoySession());
  EXPECT_EQ(wrappers(), 0u);
  EXPECT_TRUE(rig.state(0).is<VaultState::Locked>()) << rig.state(0).description();
  EXPECT_TRUE(rig.registry->placeholderMount()) << "the placeholder is back in its place";
}

TEST_F(DecoyDrive, DecoyOperationsRunOneAtATime) {
  ASSERT_TRUE(setPassword("first").ok());
  ASSERT_TRUE(lockNow());
  ASSERT_TRUE(unlockReal());
  const int before = volumes->creates();
  volumes->holdCreates(true);
  std::optional<Outcome<void>> a, b;
  rig.registry->setDecoyPassword(SecureBytes::fromText("second"), rig.item(0), [&](Outcome<void> r) { a = std::move(r); });
  rig.registry->removeDecoy(rig.item(0), [&](Outcome<void> r) { b = std::move(r); });
  ASSERT_TRUE(runUntil([&] { return volumes->creates() == before + 1; }));
  settle(*rig.executor, 1);
  EXPECT_EQ(volumes->creates(), before + 1) << "the second rewrite started while the first was under way";
  volumes->releaseCreates();
  ASSERT_TRUE(runUntil([&] { return volumes->creates() == before + 2; }));
  volumes->holdCreates(false);
  volumes->releaseCreates();
  rig.settle();
  ASSERT_TRUE(a && a->ok());
  ASSERT_TRUE(b && b->ok());
  EXPECT_FALSE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("second"), root()));
}

// Fault: the first decoy password reported success when the decoy could not
// be mounted, though the real drive had been taken away. And then: it
// reported a failure though the password was in force, so a retry counted as
// a change. It is set, and the failed opening is a note of its own.
TEST_F(DecoyDrive, TheFirstPasswordIsSetAndAFailedMountIsNotedApart) {
  volumes->failAttachesUnder(DecoyVaultStore::wrapperRoot());
  const auto result = setPassword("decoy-pass");
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id)) << "the password itself is in force";
  EXPECT_EQ(rig.registry->lastError.get(), std::optional<std::string>(VaultRegistry::decoyNotOpenedText));
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_EQ(wrappers(), 0u);
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("decoy-pass"), root()));
}

TEST_F(DecoyDrive, AnOpeningThatFailsShowsTheAlertAndAnswersTrue) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(lockNow());
  volumes->failAttachesUnder(DecoyVaultStore::wrapperRoot());
  EXPECT_TRUE(tryDecoy("decoy-pass"));
  ASSERT_FALSE(rig.ui->alerts().empty());
  EXPECT_EQ(rig.ui->alerts().back().title, "Unlock failed");
  EXPECT_EQ(rig.ui->alerts().back().message, "Couldn’t open the drive. Try again.");
  EXPECT_EQ(wrappers(), 0u);
}

// Fault: the decoy's set-up, opening and locking wrote lines naming the
// decoy to the journal and standard error, where they outlive the session.
TEST_F(DecoyDrive, NoLogLineTellsThatADecoyExistsOrWasOpen) {
  LogWatch log;
  // A first password whose opening fails, then one that opens.
  volumes->failAttachesUnder(DecoyVaultStore::wrapperRoot());
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  volumes->failAttachesUnder(std::nullopt);
  EXPECT_TRUE(tryDecoy("decoy-pass"));
  ASSERT_TRUE(rig.registry->decoyMount.get());
  // A lock the open decoy refuses, then one that goes through.
  const auto session = *rig.registry->decoySession();
  volumes->setBusy(session.wrapper, true);
  lockNow();
  volumes->setBusy(session.wrapper, false);
  EXPECT_TRUE(lockNow());
  // An opening that fails, and a provisioning that fails.
  volumes->failAttachesUnder(DecoyVaultStore::wrapperRoot());
  EXPECT_TRUE(tryDecoy("decoy-pass"));
  volumes->failAttachesUnder(std::nullopt);
  writeInfoPlist(root() / "container.sparsebundle", bandSize8M, 1LL << 30);
  rig.registry->provisionDecoy(rig.item(0), rig.item(0)->id);
  rig.settle();

  EXPECT_FALSE(log.lines().empty()) << "the watch hears the placeholder's lines";
  for (const auto& line : log.telling()) ADD_FAILURE() << "logged: " << line;
}

// Fault: the decoy password was kept as typed, so one set with "é" typed
// as "e" and an accent did not open the decoy typed precomposed: the PIN
// went on to the key and spent one of its tries.
TEST_F(DecoyDrive, APasswordOpensItsDecoyHoweverItsLettersWereComposed) {
  ASSERT_TRUE(setPassword("cafe\u0301-pass").ok());
  ASSERT_TRUE(lockNow());
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("caf\u00e9-pass"), root()));
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("cafe\u0301-pass"), root()));
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("cafe-pass"), root()));
  EXPECT_TRUE(tryDecoy("caf\u00e9-pass"));
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value());
  EXPECT_TRUE(lockNow());
}

// A decoy sealed before passwords were composed was sealed under the bytes
// as typed: typed the same way, it still opens.
TEST_F(DecoyDrive, ADecoySealedUnderTheTypedBytesStillOpensTypedTheSameWay) {
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(lockNow());
  const std::string vaultID = rig.item(0)->header.vaultID;
  const auto place = DecoyRegion::locate(root(), vaultID);
  ASSERT_TRUE(place);
  DecoyRegion::rebuild(SecureBytes::fromText("cafe\u0301-old"), *place, vaultID, *volumes,
                       [](const fs::path&, const SecureBytes&, std::int64_t) {});
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("cafe\u0301-old"), root()));
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("decoy-pass"), root()));
  EXPECT_TRUE(tryDecoy("cafe\u0301-old"));
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value());
  EXPECT_TRUE(lockNow());
}

TEST(DecoyContainerEnd, EverythingTheDecoyCanWriteFitsInTheSlots) {
  struct Case {
    std::int64_t bandSize, size, start;
  };
  for (const Case c : {Case{bandSize8M, drive23G, 1650}, Case{bandSize8M, drive23G + 512 * 1024, 1619},
                       Case{bandSize8M, 500LL << 30, 40000}, Case{1048576, 4LL << 30, 3000},
                       Case{bandSize8M, drive23G, 900}}) {
    const SparsebundleLayout layout{c.bandSize, c.size};
    const auto end = VaultRegistry::decoyContainerEnd(layout, c.start);
    ASSERT_TRUE(end);
    EXPECT_LE(*end, c.start * c.bandSize) << "the decoy's container ends before the region";
    const std::int64_t containerBands = (*end + c.bandSize - 1) / c.bandSize;
    const std::int64_t tailFirst = (c.size - 1048576) / c.bandSize;
    const std::int64_t tail = layout.totalBands() - tailFirst;
    EXPECT_LE(containerBands + tail, DecoyVault::reservedBands) << c.size << " " << c.bandSize;
  }
  EXPECT_FALSE(VaultRegistry::decoyContainerEnd(SparsebundleLayout{0, drive23G}, 1650));
}

}  // namespace

// Fault: opening derived the password's key again (200 000 rounds of
// PBKDF2-SHA512) after the check had derived it. The check's key is what
// opens the decoy: here the check answers the real password's key for any PIN.
TEST_F(DecoyTest, TheKeyThePINCheckDerivedIsTheOneThatOpensTheDecoy) {
  rig.parts.decoy.matches = [](const SecureBytes&, const fs::path& root) {
    return VaultRegistry::decoyKey(SecureBytes::fromText("decoy-pass"), root);
  };
  startWithPINDrive();
  rig.registry->markRealPartitionLimited(rig.item(0)->id);
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  rig.registry->lockDecoy({});
  rig.settle();
  ASSERT_FALSE(rig.registry->decoyMount.get());

  EXPECT_TRUE(tryDecoy("not what derives the key"));
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value());
  EXPECT_TRUE(rig.ui->alerts().empty());
  rig.registry->lockDecoy({});
  rig.settle();
}

// Fault: a decoy window left open past the drive's lock set up a decoy on the
// locked drive and mounted it, or changed its password and emptied it. A
// locked drive's decoy is neither made, changed nor removed, whoever asks.
TEST_F(DecoyDrive, ALockedDrivesDecoyIsNeitherMadeChangedNorRemoved) {
  const auto refused = [&](const std::function<void(std::function<void(Outcome<void>)>)>& op) {
    auto result = std::make_shared<std::optional<Outcome<void>>>();
    op([result](Outcome<void> r) { *result = std::move(r); });
    rig.settle();
    return *result && !(*result)->ok() && (*result)->errorAs<DecoySetupError>() == DecoySetupError::driveLocked();
  };
  const auto set = [&](const char* password) {
    return [&, password](std::function<void(Outcome<void>)> done) {
      rig.registry->setDecoyPassword(SecureBytes::fromText(password), rig.item(0), std::move(done));
    };
  };
  const auto remove = [&](std::function<void(Outcome<void>)> done) { rig.registry->removeDecoy(rig.item(0), std::move(done)); };

  ASSERT_TRUE(rig.state(0).is<VaultState::Locked>());
  int creates = volumes->creates();
  EXPECT_TRUE(refused(set("decoy-pass")));
  EXPECT_EQ(volumes->creates(), creates);
  EXPECT_FALSE(rig.registry->decoyMount.get()) << "a decoy was mounted without the drive's unlock";
  EXPECT_FALSE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("decoy-pass"), root()));

  // Set on the unlocked drive; then the drive locked by the panic shortcut.
  ASSERT_TRUE(setPassword("first").ok());
  ASSERT_TRUE(lockNow());
  ASSERT_TRUE(unlockReal());
  rig.registry->panicLock();
  ASSERT_TRUE(runUntil([&] { return rig.state(0).is<VaultState::Locked>(); })) << rig.state(0).description();
  rig.settle();
  creates = volumes->creates();
  EXPECT_TRUE(refused(set("second")));
  EXPECT_TRUE(refused(remove));
  EXPECT_EQ(volumes->creates(), creates) << "the decoy was emptied";
  EXPECT_FALSE(rig.registry->decoyMount.get());
  EXPECT_TRUE(rig.registry->isDecoyPasswordConfigured(rig.item(0)->id));
  EXPECT_TRUE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("first"), root()));
  EXPECT_FALSE(VaultRegistry::matchesDecoyPassword(SecureBytes::fromText("second"), root()));
}

// Fault: the PIN check of a drive whose decoy region holds no block (never
// filled, or unreadable) stopped before deriving a key, so unlocking it was
// quicker than unlocking a drive with a decoy by 200 000 rounds of
// PBKDF2-SHA512. The check derives as often with a decoy as without.
TEST_F(DecoyDrive, ThePINCheckDerivesAsOftenWithADecoyAsWithout) {
  int derived = 0;
  const DecoyVault::KeyDerivation counting = [&](const SecureBytes& p, std::string_view id, std::uint32_t n) {
    ++derived;
    return DecoyVault::containerKey(p, id, n);
  };
  const auto derivations = [&](const std::string& typed) {
    derived = 0;
    if (auto found = VaultRegistry::decoyKey(SecureBytes::fromText(typed), root(), counting)) found->zeroize();
    return derived;
  };
  // Typed in normal form C the PIN is one form; decomposed, two.
  const std::string pin = "4321", decomposed = "cafe\u0301-4321";

  const auto place = DecoyRegion::locate(root(), rig.item(0)->id);
  ASSERT_TRUE(place);
  fs::remove(DecoyVaultStore::bandPath(place->bundle, place->start));
  const int withoutPlain = derivations(pin), withoutDecomposed = derivations(decomposed);

  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(lockNow());
  EXPECT_EQ(derivations(pin), withoutPlain);
  EXPECT_EQ(derivations(decomposed), withoutDecomposed);
  EXPECT_EQ(withoutPlain, 1);
  EXPECT_EQ(withoutDecomposed, 2);
}

// Fault: while a decoy was open, a PIN typed for the real drive skipped the
// check and went to the key at once, so the unlock was quicker exactly while
// a decoy was open. The check runs all the same, and the PIN still goes to
// the real unlock.
TEST_F(DecoyTest, WhileADecoyIsOpenAPINIsStillCheckedAndGoesToTheRealUnlock) {
  int checks = 0;
  rig.parts.decoy.matches = [&checks](const SecureBytes& pin, const fs::path& root) {
    ++checks;
    return VaultRegistry::decoyKey(pin, root);
  };
  startWithPINDrive();
  rig.registry->markRealPartitionLimited(rig.item(0)->id);
  ASSERT_TRUE(setPassword("decoy-pass").ok());
  ASSERT_TRUE(rig.registry->decoyMount.get().has_value());
  checks = 0;
  EXPECT_FALSE(tryDecoy("4321"));
  EXPECT_FALSE(tryDecoy("decoy-pass"));
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(rig.registry->decoyMount.get().has_value());
  rig.registry->lockDecoy({});
  rig.settle();
}
