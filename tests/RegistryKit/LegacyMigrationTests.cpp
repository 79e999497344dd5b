// The one-time copy of the older generation's settings.
#include <gtest/gtest.h>

#include <fstream>

#include "RegistryKit/LegacyMigration.hpp"
#include "VaultKit/TestSupport.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

// Runs the one-time copy inside a temporary folder that holds an older settings file, written by a
// test as raw JSON, and the store that receives the values. A test seeds either side, calls
// migrateIfNeeded and reads the store back. A flag kept in that store marks the copy as done, so
// what was seeded before the first call decides what is ever copied.
class Migration : public ::testing::Test {
 protected:
  void writeLegacy(const std::string& json) {
    fs::create_directories(legacy.parent_path());
    std::ofstream(legacy) << json;
  }
  // Declared first because the older path and the store are both built from dir.path(); members
  // are initialised in this order.
  TempDir dir;
  fs::path legacy = dir.path() / "Fenwarden" / "settings.json";
  SettingsStore settings{dir.path() / "Kavri" / "settings.json"};
};

}  // namespace

TEST_F(Migration, WithoutOlderSettingsOnlyTheFlagIsWritten) {
  LegacyMigration::migrateIfNeeded(settings, legacy);
  EXPECT_TRUE(settings.boolean("migratedFromFenwarden", false));
  EXPECT_FALSE(settings.contains("vaultPaths"));
  EXPECT_FALSE(settings.contains("idleLockMinutes"));
}

TEST_F(Migration, OlderValuesAreCopiedWithTheirKindsAndOursWin) {
  // The key starting with "x." holds the decoy prefix in its middle, so a match anywhere in the
  // key, and not just at its start, would copy it and fail below.
  writeLegacy(R"({"vaultPaths": ["/old/a.kavri"], "idleLockMinutes": 5, "unlockOnInsert": false,
                  "appLanguage": "de", "welcomeShown": true,
                  "decoyPasswordConfigured.one": true, "decoyPasswordConfigured.two": false,
                  "x.decoyPasswordConfigured.three": true, "unrelated": 1})");
  settings.setInteger("idleLockMinutes", 20);
  settings.setBoolean("decoyPasswordConfigured.two", true);
  LegacyMigration::migrateIfNeeded(settings, legacy);

  EXPECT_EQ(settings.strings("vaultPaths"), std::vector<std::string>{"/old/a.kavri"});
  EXPECT_TRUE(settings.value("vaultPaths")->asArray()) << "a one-element list stays a list";
  EXPECT_EQ(settings.integer("idleLockMinutes", 15), 20) << "ours wins";
  EXPECT_EQ(settings.value("unlockOnInsert"), JSONValue::boolean(false));
  EXPECT_EQ(settings.string("appLanguage"), "de");
  EXPECT_TRUE(settings.boolean("welcomeShown", false));
  EXPECT_TRUE(settings.boolean("decoyPasswordConfigured.one", false));
  EXPECT_TRUE(settings.boolean("decoyPasswordConfigured.two", false)) << "ours wins";
  EXPECT_FALSE(settings.contains("x.decoyPasswordConfigured.three"));
  EXPECT_FALSE(settings.contains("unrelated"));
}

TEST_F(Migration, ItRunsOnceAndLeavesTheOlderFileAlone) {
  writeLegacy(R"({"idleLockMinutes": 5})");
  LegacyMigration::migrateIfNeeded(settings, legacy);
  // With the copied 5 gone, a second copy would have nothing of ours to yield to, and the 7
  // written next would show up.
  settings.remove("idleLockMinutes");
  writeLegacy(R"({"idleLockMinutes": 7, "welcomeShown": true})");
  LegacyMigration::migrateIfNeeded(settings, legacy);
  EXPECT_FALSE(settings.contains("idleLockMinutes")) << "the second start reads nothing";
  EXPECT_FALSE(settings.contains("welcomeShown"));
  EXPECT_TRUE(fs::exists(legacy));
}

TEST_F(Migration, ADamagedOlderFileCopiesNothingButStillCounts) {
  // The text stops right after the colon, so it cannot parse as JSON.
  writeLegacy("{\"idleLockMinutes\": ");
  LegacyMigration::migrateIfNeeded(settings, legacy);
  EXPECT_FALSE(settings.contains("idleLockMinutes"));
  EXPECT_TRUE(settings.boolean("migratedFromFenwarden", false));
}
