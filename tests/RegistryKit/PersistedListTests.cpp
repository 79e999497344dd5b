// The stored drive list and the two automatic-locking settings, through the
// settings file.
#include <gtest/gtest.h>

#include <fstream>

#include "FenwardenCore/HeaderStore.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

class PersistedList : public ::testing::Test {
 protected:
  // A drive folder with a readable header of the given id.
  std::string drive(const std::string& name, const std::string& vaultID) {
    DriveFixture fixture(Policy{}, vaultID);
    const VaultLayout layout(dir.path() / name);
    HeaderStore::write(fixture.header, layout);
    return layout.root.string();
  }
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
  const std::vector<Case> cases{
      {{a, x, b}, {idA, idB}, {x}, {a, b, x}},
      {{a, x}, {idA}, {x}, {a, x}},
      {{x, a, y}, {idA}, {x, y}, {a, x, y}},
      {{x}, {}, {x}, {x}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.storedNames));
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
  const std::string copy = drive("A copy.kavri", idA);
  rig.settings->setStrings("vaultPaths", {a, copy});
  rig.make()->start();
  rig.settle();
  EXPECT_EQ(ids(), std::vector<std::string>{idA});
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
  HeaderStore::write(fixture.header, VaultLayout(x));
  rig.registry->addItem(rig.registry->makeItem(VaultLayout(x), fixture.header));
  EXPECT_EQ(ids(), std::vector<std::string>{idB});
  EXPECT_TRUE(rig.registry->unresolvedPaths().empty());
  EXPECT_EQ(stored(), std::vector<std::string>{x});
}

TEST_F(PersistedList, AddingARegisteredIdChangesAndWritesNothing) {
  const std::string a = drive("A.kavri", idA);
  rig.settings->setStrings("vaultPaths", {a});
  rig.make()->start();
  rig.settle();
  fs::remove(rig.settings->file());
  DriveFixture fixture(Policy{}, idA);
  rig.registry->addItem(rig.registry->makeItem(VaultLayout(dir.path() / "elsewhere.kavri"), fixture.header));
  EXPECT_EQ(ids(), std::vector<std::string>{idA});
  EXPECT_FALSE(fs::exists(rig.settings->file())) << "nothing was written";
}

// The one-element list stays a list and the paths keep their bytes across a
// write and the next start's read.
TEST_F(PersistedList, TheListRoundTripsThroughTheSettingsFile) {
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
  next.parts.settings = std::make_shared<SettingsStore>(rig.settings->file());
  next.make()->start();
  next.settle();
  ASSERT_EQ(next.registry->vaults.get().size(), 1u);
  EXPECT_EQ(next.item(0)->layout.root.string(), a);
}

TEST_F(PersistedList, ADamagedSettingsFileReadsAsNoDrivesAndIsReplacedByTheNextChange) {
  fs::create_directories(rig.settings->file().parent_path());
  std::ofstream(rig.settings->file()) << "{\"vaultPaths\": [\"/a\", ";
  rig.parts.settings = std::make_shared<SettingsStore>(rig.settings->file());
  rig.make()->start();
  rig.settle();
  EXPECT_TRUE(rig.registry->vaults.get().empty());
  EXPECT_EQ(rig.registry->idleLockMinutes(), 15);
  const std::string a = drive("A.kavri", idA);
  DriveFixture fixture(Policy{}, idA);
  rig.registry->addItem(rig.registry->makeItem(VaultLayout(a), fixture.header));
  EXPECT_EQ(SettingsStore(rig.settings->file()).strings("vaultPaths"), std::vector<std::string>{a});
}

TEST_F(PersistedList, SettingsOfTheWrongKindReadAsTheirDefaults) {
  struct Case {
    const char* key;
    JSONValue stored;
    std::int64_t idle;
    bool onInsert;
  };
  const std::vector<Case> cases{
      {nullptr, JSONValue::null(), 15, true},
      {"idleLockMinutes", JSONValue::string("10"), 15, true},
      {"idleLockMinutes", JSONValue::integer(0), 0, true},
      {"idleLockMinutes", JSONValue::integer(-5), -5, true},
      {"idleLockMinutes", JSONValue::integer(30), 30, true},
      {"unlockOnInsert", JSONValue::boolean(false), 15, false},
      {"unlockOnInsert", JSONValue::string("false"), 15, true},
  };
  rig.make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "nothing stored");
    rig.settings->remove("idleLockMinutes");
    rig.settings->remove("unlockOnInsert");
    if (c.key) rig.settings->set(c.key, c.stored);
    EXPECT_EQ(rig.registry->idleLockMinutes(), c.idle);
    EXPECT_EQ(rig.registry->unlockOnInsert(), c.onInsert);
  }
}
