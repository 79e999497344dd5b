// The stored drive list and the two automatic-locking settings, through the
// settings file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

// Starts the registry on a settings file in a temporary folder and compares the stored path list
// with the drives it registers, leaves unresolved or reports as unavailable. Drive folders are
// written to disk with a real header, so start-up has to read them. A test seeds the settings,
// makes and starts the registry, lets it settle, and may then add or forget a drive. Results are
// read back through a new SettingsStore, so what counts is what reached the file.
class PersistedList : public ::testing::Test {
 protected:
  // A drive folder with a readable header of the given id.
  std::string drive(const std::string& name, const std::string& vaultID) {
    // The id comes from the caller, so two folders can be given the same one, as a copied drive
    // would have.
    DriveFixture fixture(Policy{}, vaultID);
    const VaultLayout layout(dir.path() / name);
    HeaderStore::write(fixture.header, layout);
    return layout.root.string();
  }
  // Only names a path and creates nothing, so a start cannot read a header there.
  std::string missing(const std::string& name) { return (dir.path() / name).string(); }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& item : rig.registry->vaults.get()) out.push_back(item->id);
    return out;
  }
  std::optional<std::vector<std::string>> stored() const {
    // Read back through a fresh store: what the next start will see.
    return SettingsStore(rig.settings->file()).strings("vaultPaths");
  }

  // Has to come before the rig, which is built from its path, and so it is also removed after the
  // rig is gone.
  TempDir dir;
  RegistryRig rig{dir.path()};
  const std::string idA = "0a000000-0000-4000-8000-00000000000a";
  const std::string idB = "0b000000-0000-4000-8000-00000000000b";
};

}  // namespace

TEST_F(PersistedList, NoStoredListRegistersNothingAndWritesNothing) {
  rig.make()->start();
  rig.settle();
  EXPECT_TRUE(rig.registry->vaults.get().empty());
  // A start without a list must not store an empty one: the file is not even created.
  EXPECT_FALSE(fs::exists(rig.settings->file()));
}

// Each path that cannot be read now is kept, in the unresolved part of the
// list, wherever it stood; the readable ones come first in stored order.
TEST_F(PersistedList, UnreadablePathsAreKeptWhereverTheyStood) {
  struct Case {
    std::vector<std::string> storedNames;
    std::vector<std::string> expectedIDs;
    std::vector<std::string> expectedUnresolved;
    std::vector<std::string> expectedStored;
  };
  const std::string a = drive("A.kavri", idA);
  const std::string b = drive("B.kavri", idB);
  const std::string x = missing("X.kavri");
  const std::string y = missing("Y.kavri");
  // In the third case X, A, Y is stored and only A can be read. A registers, X and Y stay
  // unresolved in their order, and the list is written back as A, X, Y.
  const std::vector<Case> cases{
      {{a, x, b}, {idA, idB}, {x}, {a, b, x}},
      {{a, x}, {idA}, {x}, {a, x}},
      {{x, a, y}, {idA}, {x, y}, {a, x, y}},
      {{x}, {}, {x}, {x}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.storedNames));
    // Every case gets its own settings folder, so no list carries over; the drive folders are
    // shared by all cases.
    TempDir config;
    RegistryRig fresh(config.path());
    fresh.settings->setStrings("vaultPaths", c.storedNames);
    fresh.make()->start();
    fresh.settle();
    std::vector<std::string> got;
    for (const auto& item : fresh.registry->vaults.get()) got.push_back(item->id);
    EXPECT_EQ(got, c.expectedIDs);
    EXPECT_EQ(fresh.registry->unresolvedPaths(), c.expectedUnresolved);
    EXPECT_EQ(SettingsStore(fresh.settings->file()).strings("vaultPaths"), c.expectedStored);
  }
}

TEST_F(PersistedList, ACopiedDriveFolderIsSkippedAndDroppedFromTheList) {
  const std::string a = drive("A.kavri", idA);
  // Same id as the first folder, so the one stored earlier wins.
  const std::string copy = drive("A copy.kavri", idA);
  rig.settings->setStrings("vaultPaths", {a, copy});
  rig.make()->start();
  rig.settle();
  EXPECT_EQ(ids(), std::vector<std::string>{idA});
  // The copy can be read, so it is not kept as unresolved the way a missing path is, and it leaves
  // the stored list.
  EXPECT_TRUE(rig.registry->unresolvedPaths().empty());
  EXPECT_EQ(stored(), std::vector<std::string>{a});
}

TEST_F(PersistedList, AddingAnUnresolvedDriveAgainListsItOnce) {
  const std::string x = missing("X.kavri");
  rig.settings->setStrings("vaultPaths", {x});
  rig.make()->start();
  rig.settle();
  ASSERT_EQ(rig.registry->unresolvedPaths(), std::vector<std::string>{x});
  // The user reattached the disk and added the drive again.
  DriveFixture fixture(Policy{}, idB);
  // Writing a header at the missing path makes it a readable drive, while the registry still holds
  // the path as unresolved.
  HeaderStore::write(fixture.header, VaultLayout(x));
  rig.registry->addItem(rig.registry->makeItem(VaultLayout(x), fixture.header));
  EXPECT_EQ(ids(), std::vector<std::string>{idB});
  EXPECT_TRUE(rig.registry->unresolvedPaths().empty());
  // The path moves from the unresolved part to the registered one; if it stayed in both, it would
  // be stored twice.
  EXPECT_EQ(stored(), std::vector<std::string>{x});
}

TEST_F(PersistedList, AddingARegisteredIdChangesAndWritesNothing) {
  const std::string a = drive("A.kavri", idA);
  rig.settings->setStrings("vaultPaths", {a});
  rig.make()->start();
  rig.settle();
  // With the file deleted, any write would create it again, so its absence at the end shows that
  // none happened.
  fs::remove(rig.settings->file());
  DriveFixture fixture(Policy{}, idA);
  // The folder is a different one but the id is known, and the id decides.
  rig.registry->addItem(rig.registry->makeItem(VaultLayout(dir.path() / "elsewhere.kavri"), fixture.header));
  EXPECT_EQ(ids(), std::vector<std::string>{idA});
  EXPECT_FALSE(fs::exists(rig.settings->file())) << "nothing was written";
}

// The one-element list stays a list and the paths keep their bytes across a
// write and the next start's read.
TEST_F(PersistedList, TheListRoundTripsThroughTheSettingsFile) {
  // The name carries a non-ASCII letter and double quotes, and JSON has to escape the quotes for
  // the path to come back unchanged.
  const std::string a = drive("Ä drive, with \"quotes\".kavri", idA);
  rig.make()->start();
  rig.settle();
  DriveFixture fixture(Policy{}, idA);
  rig.registry->addItem(rig.registry->makeItem(VaultLayout(a), fixture.header));
  const auto value = SettingsStore(rig.settings->file()).value("vaultPaths");
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->asArray());
  EXPECT_EQ(value->asArray()->size(), 1u);

  TempDir other;
  RegistryRig next(other.path());
  // The second rig has a folder of its own but gets a store on the first rig's file. This has to
  // be set before make, so that the registry is built with it.
  next.parts.settings = std::make_shared<SettingsStore>(rig.settings->file());
  next.make()->start();
  next.settle();
  ASSERT_EQ(next.registry->vaults.get().size(), 1u);
  EXPECT_EQ(next.item(0)->layout.root.string(), a);
}

TEST_F(PersistedList, ADamagedSettingsFileReadsAsNoDrivesAndIsReplacedByTheNextChange) {
  fs::create_directories(rig.settings->file().parent_path());
  std::ofstream(rig.settings->file()) << "{\"vaultPaths\": [\"/a\", ";
  // The rig's own store was made before the damaged text was written, so a new one takes its place
  // before the registry is made.
  rig.parts.settings = std::make_shared<SettingsStore>(rig.settings->file());
  rig.make()->start();
  rig.settle();
  EXPECT_TRUE(rig.registry->vaults.get().empty());
  EXPECT_EQ(rig.registry->idleLockMinutes(), 15);
  const std::string a = drive("A.kavri", idA);
  DriveFixture fixture(Policy{}, idA);
  rig.registry->addItem(rig.registry->makeItem(VaultLayout(a), fixture.header));
  // Nothing is saved from the damaged text: "/a" is gone and the list holds just the added drive.
  EXPECT_EQ(SettingsStore(rig.settings->file()).strings("vaultPaths"), std::vector<std::string>{a});
}

TEST_F(PersistedList, SettingsOfTheWrongKindReadAsTheirDefaults) {
  struct Case {
    const char* key;
    JSONValue stored;
    std::int64_t idle;
    bool onInsert;
  };
  // A value of the wrong kind is not converted: the string "10" gives 15 and the string "false"
  // gives true. A number is returned as stored, with 0 and -5 neither replaced by the default nor
  // raised to a minimum.
  const std::vector<Case> cases{
      {nullptr, JSONValue::null(), 15, true},
      {"idleLockMinutes", JSONValue::string("10"), 15, true},
      {"idleLockMinutes", JSONValue::integer(0), 0, true},
      {"idleLockMinutes", JSONValue::integer(-5), -5, true},
      {"idleLockMinutes", JSONValue::integer(30), 30, true},
      {"unlockOnInsert", JSONValue::boolean(false), 15, false},
      {"unlockOnInsert", JSONValue::string("false"), 15, true},
  };
  // Made but not started: the two settings can be read without a start.
  rig.make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "nothing stored");
    // Both keys are cleared so that a value from the case before cannot answer for this one.
    rig.settings->remove("idleLockMinutes");
    rig.settings->remove("unlockOnInsert");
    if (c.key) rig.settings->set(c.key, c.stored);
    EXPECT_EQ(rig.registry->idleLockMinutes(), c.idle);
    EXPECT_EQ(rig.registry->unlockOnInsert(), c.onInsert);
  }
}

// One entry that is no path must not cost the others: every readable drive
// registers, and the entry the reader did not understand is written back as
// it was when the list changes.
TEST_F(PersistedList, AnEntryThatIsNoPathKeepsEveryOtherAndIsWrittenBack) {
  const std::string a = drive("A.kavri", idA);
  const std::string x = missing("X.kavri");
  rig.settings->set("vaultPaths", JSONValue::array({JSONValue::string(a), JSONValue::integer(42),
                                                    JSONValue::string(x)}));
  rig.make()->start();
  rig.settle();
  EXPECT_EQ(ids(), std::vector<std::string>{idA});
  // The number registers no drive and is not listed as an unresolved path either.
  EXPECT_EQ(rig.registry->unresolvedPaths(), std::vector<std::string>{x});

  const std::string b = drive("B.kavri", idB);
  DriveFixture fixture(Policy{}, idB);
  rig.registry->addItem(rig.registry->makeItem(VaultLayout(b), fixture.header));
  const auto value = SettingsStore(rig.settings->file()).value("vaultPaths");
  ASSERT_TRUE(value);
  // Registered drives come first, then unresolved paths, then entries that are no path. So A, 42,
  // X becomes A, B, X, 42 once B is added.
  EXPECT_EQ(*value, JSONValue::array({JSONValue::string(a), JSONValue::string(b), JSONValue::string(x),
                                      JSONValue::integer(42)}));
}

// A stored folder that "Add existing" would refuse is not followed at start-up
// either: it is shown as unavailable with its reason and stays in the list;
// one whose header can't be read says so. Removing one takes it off the list.
TEST_F(PersistedList, StoredFoldersAddExistingRefusesAreUnavailableWithTheirReason) {
  const std::string real = drive("Real.kavri", idA);
  const std::string link = (dir.path() / "Link.kavri").string();
  // The link leads to a readable drive, so the link itself is the one reason to refuse it. The
  // real folder is not stored, so idA could register only by following the link.
  fs::create_directory_symlink(real, link);
  const std::string damaged = drive("Damaged.kavri", idB);
  for (const auto& entry : fs::directory_iterator(damaged)) {
    // The files stay in place but hold only an opening brace, so the drive has an unreadable
    // header rather than a missing one.
    if (entry.is_regular_file()) std::ofstream(entry.path(), std::ios::trunc) << "{";
  }
  const std::string gone = (dir.path() / "Gone.kavri").string();
  // Read only: no such user's removable disk is mounted here.
  const std::string away = "/media/kavri-test-nobody-" + std::to_string(::getpid()) + "/Backup/Away.kavri";
  std::vector<std::string> storedPaths{link, damaged, gone, away};
  std::string foreign;
  // Giving files to another user takes root, so this entry exists only when the tests run as root;
  // otherwise `foreign` stays empty and its checks are skipped.
  if (::geteuid() == 0) {
    foreign = drive("Foreign.kavri", "0c000000-0000-4000-8000-00000000000c");
    for (const auto& entry : fs::recursive_directory_iterator(foreign)) ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    storedPaths.push_back(foreign);
  }
  rig.settings->setStrings("vaultPaths", storedPaths);
  // A folder's time changes when entries in it are created, removed or renamed, so an equal time
  // afterwards shows that start-up did none of this through the link.
  const auto headerBefore = fs::last_write_time(real);
  rig.make()->start();
  rig.settle();
  EXPECT_TRUE(ids().empty()) << "a refused folder was followed";
  const auto& unavailable = rig.registry->unavailableDrives();
  // One entry for each stored path, in stored order; the fixed indexes below rely on that.
  ASSERT_EQ(unavailable.size(), storedPaths.size());
  EXPECT_EQ(unavailable[0].path, link);
  EXPECT_EQ(unavailable[0].reason, "Couldn’t load KAVRI Drive: its folder is a symbolic link.");
  EXPECT_EQ(unavailable[0].cause, UnavailableCause::refused);
  EXPECT_EQ(unavailable[0].detail, "is a symbolic link");
  EXPECT_EQ(unavailable[1].path, damaged);
  EXPECT_EQ(unavailable[1].reason, UserFacingMessage::text(FenwardenError::headerCorrupt(false)));
  EXPECT_EQ(unavailable[1].cause, UnavailableCause::unreadable);
  EXPECT_EQ(unavailable[2].path, gone);
  EXPECT_EQ(unavailable[2].reason, UserFacingMessage::folderMissing(gone));
  EXPECT_EQ(unavailable[2].cause, UnavailableCause::missing);
  EXPECT_EQ(unavailable[3].path, away);
  EXPECT_EQ(unavailable[3].reason, UserFacingMessage::diskNotConnected(away, "Backup"));
  EXPECT_EQ(unavailable[3].cause, UnavailableCause::diskNotConnected);
  // The disk's name is the folder right below the user's in the mount path.
  EXPECT_EQ(unavailable[3].detail, "Backup");
  if (!foreign.empty()) {
    EXPECT_EQ(unavailable[4].path, foreign);
    EXPECT_EQ(unavailable[4].reason, "Couldn’t load KAVRI Drive: its folder belongs to another user.");
    EXPECT_EQ(unavailable[4].cause, UnavailableCause::refused);
  }
  EXPECT_EQ(fs::last_write_time(real), headerBefore);
  EXPECT_EQ(stored(), storedPaths) << "refused folders stay in the list";

  // A drive is forgotten by its path. The link stood first, so dropping the first expected path
  // must match both the stored list and the unresolved one.
  rig.registry->forgetUnavailable(link);
  storedPaths.erase(storedPaths.begin());
  EXPECT_EQ(stored(), storedPaths);
  EXPECT_EQ(rig.registry->unresolvedPaths(), storedPaths);
}

// Only a folder inside a disk the desktop mounts for its user can be on a
// disk that is not connected.
TEST(RemovableMountPoint, IsTheDiskFolderAboveADriveOnRemovableMedia) {
  // The path is compared in its normal form: "/media//u/./Backup" loses its extra parts, and
  // "/media/u/../../home/u/Work.kavri" becomes "/home/u/Work.kavri", which is not on removable
  // media. The prefix must stand at the root, so a relative path or a "media" folder deeper down
  // gives no mount point.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"/media/u/Backup/Work.kavri", "/media/u/Backup"},
      {"/media/u/Backup/deep/in/Work.kavri", "/media/u/Backup"},
      {"/run/media/u/Backup/Work.kavri", "/run/media/u/Backup"},
      {"/media//u/./Backup/Work.kavri", "/media/u/Backup"},
      {"/media/u/Backup", ""},  // the mount point itself is no drive folder
      {"/media/Work.kavri", ""},
      {"/home/u/media/u/Backup/Work.kavri", ""},
      {"/media/u/../../home/u/Work.kavri", ""},
      {"media/u/Backup/Work.kavri", ""},
      {"/run/user/1000/Backup/Work.kavri", ""},
  };
  for (const auto& [path, expected] : rows) {
    const auto point = removableMountPoint(path);
    // No mount point is compared as an empty string, which is what the rows with an empty second
    // value expect.
    EXPECT_EQ(point ? point->string() : std::string(), expected) << path;
  }
}
