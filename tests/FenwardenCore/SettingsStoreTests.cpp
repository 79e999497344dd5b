/*
 * Exercises the settings store through a real file in a scratch folder. Where a value has to
 * survive, a second store is opened on the same path, so what is checked comes from disk and not
 * from memory. Damaged files are written around the store to see that they are moved aside, that
 * the program's own notes then stay in memory, and that the user's next change writes both. The
 * default path is tested without a folder, by setting an environment variable and putting it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FenwardenCore/JSONText.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "SettingsFolder.hpp"

namespace fs = std::filesystem;
using kavri::JSONValue;
using kavri::SettingsStore;

namespace {

class SettingsStoreTests : public kavri::test::SettingsFolderTest {
 protected:
  // Puts text on disk without the store. The folder has to be made first, and the unnamed stream
  // closes at the end of its statement, so a store opened next finds the whole text.
  void writeRaw(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
};

TEST_F(SettingsStoreTests, ValuesKeepTheirKindAcrossAReload) {
  {
    SettingsStore store(file_);
    EXPECT_FALSE(fs::exists(file_)) << "reading alone must not create the file";
    ASSERT_TRUE(store.setStrings("vaultPaths", {"/home/u/a.kavri"}));
    ASSERT_TRUE(store.setInteger("idleLockMinutes", 15));
    ASSERT_TRUE(store.setBoolean("unlockOnInsert", false));
    ASSERT_TRUE(store.set("ratio", JSONValue::number(1.0)));
  }
  SettingsStore again(file_);
  auto paths = again.strings("vaultPaths");
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, std::vector<std::string>{"/home/u/a.kavri"});
  EXPECT_EQ(again.value("idleLockMinutes"), JSONValue::integer(15));
  EXPECT_EQ(again.value("ratio"), JSONValue::number(1.0));
  // The fallback is the opposite of the stored value, so a lost key would fail here.
  EXPECT_FALSE(again.boolean("unlockOnInsert", true));

  struct stat info {};
  ASSERT_EQ(stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTests, MissingKeysAndOtherKindsGiveTheFallback) {
  SettingsStore store(file_);
  store.setString("idleLockMinutes", "ten");
  // One entry that is not a string makes the whole list count as absent; it is not cut down to the
  // one string.
  store.set("vaultPaths", JSONValue::array({JSONValue::string("a"), JSONValue::integer(2)}));
  store.set("welcomeShown", JSONValue::integer(1));
  store.set("fraction", JSONValue::number(20.75));

  EXPECT_EQ(store.integer("idleLockMinutes", 7), 7);
  EXPECT_EQ(store.integer("absent", 3), 3);
  // A fractional number is accepted and cut to 20; the fallback 0 or a rounded 21 would fail.
  EXPECT_EQ(store.integer("fraction", 0), 20);
  EXPECT_FALSE(store.strings("vaultPaths").has_value());
  EXPECT_TRUE(store.boolean("welcomeShown", true));
  EXPECT_FALSE(store.string("absent").has_value());
}

TEST_F(SettingsStoreTests, DamagedFilesReadAsDefaultsAndAreReplacedOnTheNextChange) {
  for (const std::string& text : {std::string("{\"vaultPaths\": [\"/a\""), std::string("[1,2]"),
                                 std::string("\xff\xfe"), std::string("")}) {
    SCOPED_TRACE(text);
    writeRaw(text);
    SettingsStore store(file_);
    EXPECT_FALSE(store.contains("vaultPaths"));
    EXPECT_TRUE(store.boolean("autoCheckUpdates", true));
    ASSERT_TRUE(store.setBoolean("welcomeShown", true));
    SettingsStore reread(file_);
    EXPECT_TRUE(reread.boolean("welcomeShown", false));
  }
}

// A file that cannot be read is kept beside it under a name with the time;
// what the program notes for itself is not written over it, the user's next
// change is, and the kept copy stays.
TEST_F(SettingsStoreTests, ADamagedFileIsKeptAsideAndOnlyAUsersChangeWritesAnew) {
  const std::string whole = R"({"vaultPaths": ["/a.kavri"], "idleLockMinutes": 5})";
  for (const std::string& text : {whole.substr(0, whole.size() - 1), std::string(4 * 1024 * 1024 + 1, ' '),
                                 std::string("[\"/a.kavri\"]")}) {
    SCOPED_TRACE(text.substr(0, 40));
    // The previous round's change left a last good copy in this folder. With it still there the
    // store would restore the file, and the check that it is absent would fail.
    fs::remove_all(file_.parent_path());
    writeRaw(text);
    SettingsStore store(file_);
    const auto kept = store.damagedCopy();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->parent_path(), file_.parent_path());
    EXPECT_TRUE(kept->filename().string().starts_with("settings.json.damaged-")) << *kept;
    EXPECT_EQ(fs::file_size(*kept), text.size());
    EXPECT_FALSE(fs::exists(file_));

    EXPECT_TRUE(store.noteBoolean("migratedFromFenwarden", true));
    EXPECT_TRUE(store.boolean("migratedFromFenwarden", false));
    EXPECT_FALSE(fs::exists(file_)) << "a note replaced the user's settings with defaults";

    ASSERT_TRUE(store.setInteger("idleLockMinutes", 30));
    SettingsStore reread(file_);
    EXPECT_FALSE(reread.damagedCopy().has_value());
    EXPECT_EQ(reread.integer("idleLockMinutes", 0), 30);
    EXPECT_TRUE(reread.boolean("migratedFromFenwarden", false)) << "the held note goes with the change";
    EXPECT_EQ(fs::file_size(*kept), text.size());
    EXPECT_TRUE(reread.noteBoolean("welcomeShown", true));
    EXPECT_TRUE(SettingsStore(file_).boolean("welcomeShown", false)) << "a readable file takes notes at once";
  }
}

TEST_F(SettingsStoreTests, RemoveDeletesTheKeyOnDisk) {
  SettingsStore store(file_);
  store.setBoolean("decoyPasswordConfigured.abc", true);
  ASSERT_TRUE(store.remove("decoyPasswordConfigured.abc"));
  EXPECT_TRUE(store.remove("never-there"));
  SettingsStore reread(file_);
  EXPECT_FALSE(reread.contains("decoyPasswordConfigured.abc"));
}

TEST_F(SettingsStoreTests, AValueTheWriterRefusesIsRefusedAloneAndLaterWritesStillWork) {
  SettingsStore store(file_);
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so the text is not valid.
  // The value must not stay in memory either, where the next write would meet it again.
  EXPECT_FALSE(store.setString("bad", std::string("\xc3\x28")));
  EXPECT_FALSE(store.contains("bad"));
  ASSERT_TRUE(store.setBoolean("good", true));
  SettingsStore reread(file_);
  EXPECT_TRUE(reread.boolean("good", false));
}

TEST_F(SettingsStoreTests, ObserverHearsEveryChangedKey) {
  SettingsStore store(file_);
  std::vector<std::string> heard;
  store.setObserver([&](const std::string& key) { heard.push_back(key); });
  store.setBoolean("a", true);
  store.remove("a");
  store.remove("a");  // nothing to remove: nothing changed
  EXPECT_EQ(heard, (std::vector<std::string>{"a", "a"}));
}

TEST(SettingsStoreDefaultFile, FollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv gave; after that,
  // saved only tells whether the variable was set at all.
  std::string keep = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(SettingsStore::defaultFile(), fs::path("/x/config/Kavri/settings.json"));
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as XDG says
  EXPECT_EQ(SettingsStore::defaultFile().filename(), "settings.json");
  // Searching back from position 0 tests the start only, so a result of 0 would mean the path
  // begins with the relative value.
  EXPECT_NE(SettingsStore::defaultFile().string().rfind("relative", 0), 0u);
  if (saved) setenv("XDG_CONFIG_HOME", keep.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
