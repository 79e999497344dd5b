// Adding a drive folder the user picked, forgetting a drive and deleting one,
// with each refusal the status menu shows through lastError.
#include <gtest/gtest.h>

#include <fstream>

#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/DriveChangeSupport.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

class DriveList : public DriveChangeTest {
 protected:
  // The base SetUp comes first because it fills rig.parts, to which this one adds. The key is
  // plugged with a PIN and put into the slot here, so drives can be made on it right away.
  void SetUp() override {
    DriveChangeTest::SetUp();
    keyPIN = "1234";
    slot->insert(plugKey(keyPIN));
    rig.parts.drives.forgetPlaceholder = [this](std::function<void()> done) {
      ++placeholderForgotten;
      done();
    };
  }
  VaultRegistry& registry() { return *rig.registry; }
  // Settling before returning lets a test check the result on the next line. The answered count
  // shows whether the completion ran, and how often.
  void addExisting(const fs::path& url) {
    registry().addExisting(url, [this] { ++answered; });
    rig.settle();
  }
  void deleteVault(const VaultItemPtr& item) {
    registry().deleteVault(item, [this] { ++answered; });
    rig.settle();
  }
  // A drive folder made on the key but not in the stored list.
  TestDrive& driveOutsideTheList(const std::string& label, Policy policy = defaultPolicy()) {
    // Removes the whole stored list, so drives added before this one are no longer in it either.
    // The folder stays on disk, ready to be picked.
    TestDrive& d = addDrive(label, policy);
    rig.settings->remove("vaultPaths");
    return d;
  }

  int answered = 0;
  int placeholderForgotten = 0;
};

}  // namespace

TEST_F(DriveList, AFolderPickedWithoutItsExtensionIsAddedWithItsPlaceholderAndDecoy) {
  Policy pin = defaultPolicy();
  pin.requirePIN = true;
  TestDrive& d = driveOutsideTheList("Work", pin);
  startEmpty();
  fs::path picked = d.layout.root;
  // Called without an argument this strips the extension, so the picked path does not exist as
  // such. The registry has to add the extension back to find the drive.
  picked.replace_extension();
  addExisting(picked);
  EXPECT_EQ(answered, 1);
  ASSERT_EQ(registry().vaults.get().size(), 1u);
  EXPECT_EQ(rig.item(0)->layout.root, d.layout.root);
  EXPECT_EQ(rig.settings->strings("vaultPaths"), std::vector<std::string>{d.layout.root.string()});
  EXPECT_EQ(rig.placeholderAsks, std::vector<std::string>{d.header.vaultID});
  EXPECT_EQ(provisioned, std::vector<std::string>{d.header.vaultID});
  EXPECT_FALSE(registry().lastError.get());

  // Added again: the registered drive keeps its item, and nothing is
  // started for an item that is not kept.
  const VaultItemPtr kept = rig.item(0);
  addExisting(d.layout.root);
  ASSERT_EQ(registry().vaults.get().size(), 1u);
  EXPECT_EQ(rig.item(0), kept);
  EXPECT_EQ(rig.placeholderAsks.size(), 1u);
  EXPECT_EQ(provisioned.size(), 1u);
}

TEST_F(DriveList, FoldersThatCannotBeAddedSetTheirMessageAndRegisterNothing) {
  TestDrive& d = driveOutsideTheList("Work");
  startEmpty();
  fs::create_directories(dir.path() / "empty.kavri");
  // The link points at a complete drive, so its refusal can come from nothing but the link itself.
  fs::create_directory_symlink(d.layout.root, dir.path() / "link.kavri");
  struct Case {
    fs::path url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir.path() / "empty.kavri", UserFacingMessage::text(FenwardenError::headerCorrupt(false))},
      {dir.path() / "link.kavri", "Couldn’t load KAVRI Drive: its folder is a symbolic link."},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a message left by the one before cannot make this one pass.
    registry().lastError.set(std::nullopt);
    addExisting(c.url);
    EXPECT_EQ(registry().lastError.get(), c.message) << c.url;
    EXPECT_TRUE(registry().vaults.get().empty()) << c.url;
  }
  EXPECT_TRUE(rig.placeholderAsks.empty());
}

TEST_F(DriveList, ForgettingLeavesTheFilesAndTheLastDriveTakesThePlaceholderWithIt) {
  addDrive("Work");
  addDrive("Home");
  startEmpty();
  const VaultItemPtr work = rig.item(0);
  registry().remove(work);
  rig.settle();
  ASSERT_EQ(registry().vaults.get().size(), 1u);
  EXPECT_EQ(rig.settings->strings("vaultPaths"), std::vector<std::string>{drives[1].layout.root.string()});
  EXPECT_TRUE(fs::exists(drives[0].layout.headerURL()));
  // A drive is still registered, so the placeholder has to stay. It is forgotten once, when the
  // second removal empties the list.
  EXPECT_EQ(placeholderForgotten, 0);
  // Home has moved up to index 0 now that Work is gone.
  registry().remove(rig.item(0));
  rig.settle();
  EXPECT_TRUE(registry().vaults.get().empty());
  EXPECT_EQ(placeholderForgotten, 1);
}

TEST_F(DriveList, AMountedDriveIsLockedBeforeItIsForgotten) {
  addDrive("Work");
  startEmpty();
  unlockDrive(0);
  // The test's own pointer keeps the item alive after the registry drops it, so its final state
  // can still be read. The bundle path is taken beforehand for the same reason.
  const VaultItemPtr work = rig.item(0);
  const fs::path bundle = work->layout.containerURL();
  registry().remove(work);
  rig.settle();
  EXPECT_TRUE(registry().vaults.get().empty());
  EXPECT_TRUE(work->state.get().is<VaultState::Locked>());
  EXPECT_FALSE(rig.volumes->attached(bundle)) << "forgotten while still mounted";
}

TEST_F(DriveList, ADriveWhoseVolumeStaysBusyStaysRegisteredUntilItLocks) {
  addDrive("Work");
  startEmpty();
  unlockDrive(0);
  const VaultItemPtr work = rig.item(0);
  const fs::path bundle = work->layout.containerURL();
  // The volume now refuses to detach, so the removal cannot finish: the drive has to stay listed
  // while it is mounted.
  rig.volumes->setBusy(bundle, true, true);
  registry().remove(work);
  rig.settle();
  ASSERT_EQ(registry().vaults.get().size(), 1u) << "no lock trigger would watch it any more";
  rig.volumes->setBusy(bundle, false);
  // The test calls remove just once. After the volume is free and the clock has moved on five
  // minutes, the registry locks the drive and completes the pending removal by itself.
  rig.clock->advance(std::chrono::minutes(5));
  rig.settle();
  EXPECT_TRUE(registry().vaults.get().empty());
  EXPECT_FALSE(rig.volumes->attached(bundle));
}

TEST_F(DriveList, DeletingEjectsTheImageAndRemovesTheFolderAndTheDrivesSettings) {
  addDrive("Work");
  addDrive("Home");
  startEmpty();
  unlockDrive(0);
  const VaultItemPtr work = rig.item(0);
  // This and the next line store settings under the drive's id, so that their absence further down
  // shows the delete cleared them.
  registry().recordDecoyPassword(work->id, std::nullopt, true, {});
  rig.settings->setBoolean("realPartitionLimited." + work->id, true);
  // Drops the calls made by the unlock, leaving those of the delete to be checked.
  rig.volumes->takeCalls();
  deleteVault(work);
  EXPECT_EQ(answered, 1);
  EXPECT_FALSE(registry().lastError.get());
  // Exactly one forced detach, for the deleted drive. The second drive's folder and its entry in
  // the stored list must come through untouched.
  EXPECT_EQ(volumeCalls("forceDetach"), std::vector<std::string>{drives[0].layout.root.filename().string()});
  EXPECT_FALSE(fs::exists(drives[0].layout.root));
  EXPECT_TRUE(fs::exists(drives[1].layout.root));
  ASSERT_EQ(registry().vaults.get().size(), 1u);
  EXPECT_FALSE(registry().isDecoyPasswordConfigured(work->id));
  EXPECT_FALSE(rig.settings->value("realPartitionLimited." + work->id));
  EXPECT_EQ(rig.settings->strings("vaultPaths"), std::vector<std::string>{drives[1].layout.root.string()});
}

// Both cases share one drive, which works just because neither may delete it. Each fault is undone
// before the checks, so the second case starts from a sound drive.
TEST_F(DriveList, ADeleteThatCannotBeMadeSafelyDeletesNothing) {
  addDrive("Work");
  startEmpty();
  const VaultItemPtr work = rig.item(0);
  const fs::path bundle = work->layout.containerURL();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"status unreadable", [&] { rig.volumes->failStatus(bundle, true); },
       [&] { rig.volumes->failStatus(bundle, false); },
       "Couldn’t tell whether the KAVRI Drive is mounted, so nothing was deleted. Please try again."},
      {"volume stays busy",
       [&] {
         // The registry never unlocked this drive; the image is merely reported as attached. The
         // delete must therefore ask the volume manager and not rely on the item's own state.
         rig.volumes->setAttached(bundle, MountPoint{"/media/test/Work", std::nullopt});
         rig.volumes->setBusy(bundle, true, true);
       },
       [&] {
         rig.volumes->setBusy(bundle, false);
         rig.volumes->setAttached(bundle, std::nullopt);
       },
       "Couldn’t eject the mounted volume, so nothing was deleted. Close any files/apps using it and try again."},
  };
  for (const Case& c : cases) {
    registry().lastError.set(std::nullopt);
    c.arrange();
    deleteVault(work);
    c.undo();
    EXPECT_EQ(registry().lastError.get(), c.message) << c.what;
    EXPECT_TRUE(fs::exists(drives[0].layout.headerURL())) << c.what;
    EXPECT_EQ(registry().vaults.get().size(), 1u) << c.what;
  }
}

TEST_F(DriveList, ADriveFolderThatIsASymbolicLinkIsNeverDeletedThrough) {
  TestDrive& d = driveOutsideTheList("Work");
  const fs::path link = dir.path() / "link.kavri";
  fs::create_directory_symlink(d.layout.root, link);
  startEmpty();
  // Registered earlier under the link (when links were still taken).
  VaultItemPtr linked = registry().makeItem(VaultLayout(link), d.header);
  // Adds the item directly, because addExisting refuses links and would never register it.
  registry().addItem(linked);
  deleteVault(linked);
  EXPECT_EQ(registry().lastError.get(),
            "Couldn’t delete KAVRI Drive: its folder is a symbolic link, so nothing was deleted.");
  // Neither side may be touched: the real folder keeps its header, the link stays, and the drive
  // remains registered.
  EXPECT_TRUE(fs::exists(d.layout.headerURL()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(registry().vaults.get().size(), 1u);
}

TEST_F(DriveList, ADecoyDriveThatStaysOpenKeepsItsRealDriveFromBeingDeleted) {
  addDrive("Work");
  startEmpty();
  // The decoy's bands live in the drive's image: a decoy that could not be
  // locked first would lose its folder from under it.
  registry().decoyMount.set(MountPoint{"/media/test/decoy", std::nullopt});
  // The real drive was never unlocked in this test, so the open decoy is what blocks the delete.
  // The user gets the same message as for a busy volume.
  deleteVault(rig.item(0));
  EXPECT_EQ(registry().lastError.get(),
            "Couldn’t eject the mounted volume, so nothing was deleted. Close any files/apps using it and try again.");
  EXPECT_TRUE(fs::exists(drives[0].layout.headerURL()));
  EXPECT_EQ(registry().vaults.get().size(), 1u);
}
