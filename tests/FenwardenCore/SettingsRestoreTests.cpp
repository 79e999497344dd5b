// A damaged settings file never loses the drive list: the store comes back
// from its last good copy, then from what the damaged file still holds, says
// so once, and writes the whole list back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "FenwardenCore/JSONText.hpp"
#include "FenwardenCore/Settings/SettingsSalvage.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "SettingsFolder.hpp"

namespace fs = std::filesystem;
using kavri::JSONValue;
using kavri::SettingsStore;
using Source = SettingsStore::Restoration::Source;

namespace {

const std::vector<std::string> drives = {"/home/u/Kavri/a.kavri", "/home/u/Kavri/b.kavri", "/media/u/Stick/c.kavri"};

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string randomBytes(std::size_t count) {
  std::mt19937 generator(33);
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The file damaged in the one byte at the first place `near` stands (the
// byte becomes 0xff, which no JSON text holds outside a damaged string).
std::string damagedAt(std::string text, const std::string& near, std::size_t offset = 0) {
  const auto at = text.find(near);
  EXPECT_NE(at, std::string::npos) << near;
  text[at + offset] = '\xff';
  return text;
}

class SettingsRestore : public kavri::test::SettingsFolderTest {
 protected:
  // The user's settings as the store writes them: three drives and more.
  std::string writeSettings() {
    SettingsStore store(file_);
    EXPECT_TRUE(store.setStrings("vaultPaths", drives));
    EXPECT_TRUE(store.setInteger("idleLockMinutes", 15));
    EXPECT_TRUE(store.setBoolean("welcomeShown", true));
    return readText(file_);
  }

  std::vector<std::string> damagedCopies() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("settings.json.damaged-")) names.push_back(name);
    }
    return names;
  }
};

}  // namespace

TEST_F(SettingsRestore, EveryWriteKeepsALastGoodCopyOfItsOwn) {
  const std::string written = writeSettings();
  const fs::path kept = SettingsStore::lastGoodFile(file_);
  EXPECT_EQ(kept, file_.parent_path() / "settings.json.last-good");
  EXPECT_EQ(readText(kept), written);
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(file_.c_str(), &a), 0);
  ASSERT_EQ(::stat(kept.c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino) << "a link would share the damage";

  // A file that merely reads well is not one the store wrote: it goes
  // aside, the last good copy stays as it was and the settings come from it,
  // and the user is told.
  writeText(file_, R"({"vaultPaths": ["/elsewhere.kavri"]})");
  SettingsStore reread(file_);
  const auto restored = reread.restoration();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->source, Source::lastGoodCopy);
  ASSERT_TRUE(restored->damagedCopy);
  EXPECT_EQ(readText(*restored->damagedCopy), R"({"vaultPaths": ["/elsewhere.kavri"]})");
  EXPECT_EQ(reread.strings("vaultPaths"), drives);
  EXPECT_EQ(readText(kept), written);
  EXPECT_EQ(readText(file_), written);
}

// Settings without a checksum are taken as they are where nothing says
// otherwise: the first file someone wrote by hand (no last good copy), and
// an earlier version's file beside its identical last good copy. Neither
// becomes the last good copy until the store writes.
TEST_F(SettingsRestore, SettingsWithoutAChecksumReadWhereNothingContradictsThem) {
  const std::string handWritten = R"({"vaultPaths": ["/home/u/Kavri/d1.kavri"]})";
  writeText(file_, handWritten);
  {
    SettingsStore store(file_);
    EXPECT_EQ(store.restoration(), std::nullopt);
    EXPECT_EQ(store.strings("vaultPaths"), std::vector<std::string>{"/home/u/Kavri/d1.kavri"});
    EXPECT_FALSE(fs::exists(SettingsStore::lastGoodFile(file_)));
  }
  const std::string earlier = kavri::JSONText::write(
      JSONValue::object({{"vaultPaths", JSONValue::array({JSONValue::string(drives[0])})}}));
  writeText(file_, earlier);
  writeText(SettingsStore::lastGoodFile(file_), earlier);
  SettingsStore store(file_);
  EXPECT_EQ(store.restoration(), std::nullopt);
  EXPECT_EQ(store.strings("vaultPaths"), std::vector<std::string>{drives[0]});
  EXPECT_EQ(readText(file_), earlier);
  ASSERT_TRUE(store.setBoolean("welcomeShown", true));
  EXPECT_NE(readText(file_).find("\"checksum\": \"sha256:"), std::string::npos);
  EXPECT_EQ(readText(SettingsStore::lastGoodFile(file_)), readText(file_));
}

// Every single-bit flip of a small file the store wrote, with its last good
// copy beside it: none loses or changes a drive, and every flip that
// changes any setting is told, with the flipped file kept aside and the
// last good copy untouched.
TEST_F(SettingsRestore, NoSingleBitFlipLosesOrChangesADriveSilently) {
  const std::vector<std::string> one{"/home/user/Kavri/Drive.kavri"};
  std::string written;
  {
    SettingsStore store(file_);
    ASSERT_TRUE(store.setStrings("vaultPaths", one));
    ASSERT_TRUE(store.setInteger("idleLockMinutes", 15));
    ASSERT_TRUE(store.setBoolean("unlockOnInsert", true));
    written = readText(file_);
  }
  const JSONValue parsed = kavri::JSONText::read(written);
  const auto* expected = parsed.asObject();
  ASSERT_NE(expected, nullptr);
  std::size_t told = 0, harmless = 0, faults = 0;
  for (std::size_t byte = 0; byte < written.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = written;
      flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
      fs::remove_all(file_.parent_path());
      writeText(file_, flipped);
      writeText(SettingsStore::lastGoodFile(file_), written);
      SettingsStore store(file_);
      const auto restored = store.restoration();
      bool sound = store.strings("vaultPaths") == one && readText(SettingsStore::lastGoodFile(file_)) == written;
      if (restored) {
        ++told;
        sound = sound && restored->source == Source::lastGoodCopy && restored->damagedCopy &&
                readText(*restored->damagedCopy) == flipped && readText(file_) == written;
      } else {
        ++harmless;
        // Untold only where every setting reads as written.
        sound = sound && store.integer("idleLockMinutes", 0) == 15 && store.boolean("unlockOnInsert", false) &&
                !store.contains("VaultPaths");
        for (const auto& [key, value] : *expected) sound = sound && (key == "checksum" || store.contains(key));
      }
      if (!sound) {
        ++faults;
        ADD_FAILURE() << "byte " << byte << " bit " << bit << ": " << flipped;
        if (faults > 5) return;
      }
    }
  }
  std::cout << written.size() << "-byte file, " << written.size() * 8 << " flips: " << told
            << " restored and told, " << harmless << " read as written\n";
}

TEST_F(SettingsRestore, ADamagedFileComesBackWholeFromTheLastGoodCopyAndIsToldOnce) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
  };
  const std::vector<Case> cases{
      {"one byte damaged", [](const std::string& text) { return damagedAt(text, "\"vaultPaths\"", 4); }},
      {"not JSON", [](const std::string&) { return std::string("vaultPaths = a.kavri, b.kavri\n"); }},
      {"random bytes", [](const std::string&) { return randomBytes(700); }},
      {"empty", [](const std::string&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file_.parent_path());
    const std::string written = writeSettings();
    const std::string damaged = c.damage(written);
    writeText(file_, damaged);

    SettingsStore store(file_);
    EXPECT_EQ(store.strings("vaultPaths"), drives);
    EXPECT_EQ(store.integer("idleLockMinutes", 0), 15);
    EXPECT_TRUE(store.boolean("welcomeShown", false));
    const auto restored = store.restoration();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->source, Source::lastGoodCopy);
    ASSERT_TRUE(restored->damagedCopy);
    EXPECT_EQ(restored->damagedCopy, store.damagedCopy());
    EXPECT_EQ(readText(*restored->damagedCopy), damaged) << "the damaged file is kept as it was";
    EXPECT_EQ(readText(file_), written) << "the restored settings are written back at once";

    SettingsStore next(file_);
    EXPECT_EQ(next.restoration(), std::nullopt) << "told once";
    EXPECT_EQ(next.strings("vaultPaths"), drives);
    EXPECT_EQ(damagedCopies().size(), 1u);
  }
}

// Without a last good copy (settings of an earlier version), whatever whole
// keys and list entries the damaged file still holds come back.
TEST_F(SettingsRestore, WithoutALastGoodCopyWhatTheDamagedFileStillHoldsComesBack) {
  struct Case {
    const char* what;
    std::string near;
    std::size_t offset;
    std::vector<std::string> drives;
    bool idleKept;
  };
  const std::vector<Case> cases{
      {"the opening brace", "{", 0, drives, true},
      {"the comma after a drive", "a.kavri\",", 8, drives, true},
      {"inside a drive's path", "b.kavri", 0, {drives[0], drives[2]}, true},
      {"the closing bracket of the list", "\n  ]", 3, drives, true},
      {"the colon after the list's name", "\"vaultPaths\":", 12, drives, true},
      {"the value of another key", "15", 0, drives, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file_.parent_path());
    const std::string written = writeSettings();
    fs::remove(SettingsStore::lastGoodFile(file_));
    writeText(file_, damagedAt(written, c.near, c.offset));

    SettingsStore store(file_);
    EXPECT_EQ(store.strings("vaultPaths"), c.drives);
    EXPECT_EQ(store.contains("idleLockMinutes"), c.idleKept);
    EXPECT_TRUE(store.boolean("welcomeShown", false));
    const auto restored = store.restoration();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->source, Source::damagedFile);
    EXPECT_TRUE(restored->damagedCopy);
  }

  // Nothing readable and no copy: the settings start empty, say so, and
  // only the user's change writes the file.
  for (const std::string& text : {std::string("not json at all"), randomBytes(300), std::string()}) {
    fs::remove_all(file_.parent_path());
    writeText(file_, text);
    SettingsStore store(file_);
    EXPECT_FALSE(store.contains("vaultPaths"));
    const auto restored = store.restoration();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->source, Source::nothing);
    EXPECT_TRUE(restored->damagedCopy);
    EXPECT_TRUE(store.noteBoolean("welcomeShown", true));
    EXPECT_FALSE(fs::exists(file_));
  }
}

// The last good copy may be older than the damaged file (its own write
// failed once): a drive either of them lists stays listed, and the next
// write keeps it.
TEST_F(SettingsRestore, NoWriteDropsADriveTheKeptCopiesList) {
  writeSettings();
  writeText(SettingsStore::lastGoodFile(file_), kavri::JSONText::write(JSONValue::object(
                                                    {{"vaultPaths", JSONValue::array({JSONValue::string(drives[0]),
                                                                                      JSONValue::string("/old/d.kavri")})},
                                                     {"idleLockMinutes", JSONValue::integer(5)}})));
  writeText(file_, damagedAt(readText(file_), "welcomeShown", 0));
  {
    SettingsStore store(file_);
    EXPECT_EQ(store.strings("vaultPaths"),
              (std::vector<std::string>{drives[0], "/old/d.kavri", drives[1], drives[2]}));
    EXPECT_EQ(store.integer("idleLockMinutes", 0), 5) << "the last good copy's own value stands";
    ASSERT_TRUE(store.setBoolean("unlockOnInsert", true));
  }
  for (const fs::path& file : {file_, SettingsStore::lastGoodFile(file_)}) {
    SettingsStore reread(file);
    const auto listed = reread.strings("vaultPaths");
    ASSERT_TRUE(listed) << file;
    EXPECT_EQ(listed->size(), 4u) << file;
  }
}

TEST_F(SettingsRestore, AMissingFileComesBackFromItsLastGoodCopy) {
  const std::string written = writeSettings();
  fs::remove(file_);
  SettingsStore store(file_);
  EXPECT_EQ(store.strings("vaultPaths"), drives);
  const auto restored = store.restoration();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->source, Source::lastGoodCopy);
  EXPECT_EQ(restored->damagedCopy, std::nullopt);
  EXPECT_EQ(readText(file_), written);

  // A first start has neither, and nothing to tell.
  fs::remove_all(file_.parent_path());
  SettingsStore first(file_);
  EXPECT_EQ(first.restoration(), std::nullopt);
  EXPECT_FALSE(fs::exists(file_.parent_path()));
}

TEST(SettingsSalvage, ReadsWholeKeysAndListEntriesOfTheStoresOwnForm) {
  const std::string form = "{\n  \"a\": true,\n  \"list\": [\n    \"x\",\n    {\n      \"k\": 1\n    },\n    \"y\"\n  ],\n"
                           "  \"n\": 5\n}";
  struct Case {
    const char* what;
    std::string text;
    JSONValue::Object expected;
  };
  const auto list = [](std::vector<JSONValue> entries) { return JSONValue::array(std::move(entries)); };
  const JSONValue object = JSONValue::object({{"k", JSONValue::integer(1)}});
  const std::vector<Case> cases{
      {"whole", form,
       {{"a", JSONValue::boolean(true)},
        {"list", list({JSONValue::string("x"), object, JSONValue::string("y")})},
        {"n", JSONValue::integer(5)}}},
      {"an entry broken", damagedAt(form, "\"x\""),
       {{"a", JSONValue::boolean(true)}, {"list", list({object, JSONValue::string("y")})}, {"n", JSONValue::integer(5)}}},
      {"inside a nested entry", damagedAt(form, "\"k\""),
       {{"a", JSONValue::boolean(true)},
        {"list", list({JSONValue::string("x"), JSONValue::string("y")})},
        {"n", JSONValue::integer(5)}}},
      {"cut short", form.substr(0, form.find("\"y\"")),
       {{"a", JSONValue::boolean(true)}, {"list", list({JSONValue::string("x"), object})}}},
      {"another form", R"({"a": true, "n": 5})", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONValue::object(kavri::SettingsSalvage::read(c.text)), JSONValue::object(c.expected)) << c.what;
}

TEST(SettingsSalvage, JoiningAddsMissingKeysAndListEntriesAndKeepsItsOwnValues) {
  JSONValue::Object into{{"list", JSONValue::array({JSONValue::string("a"), JSONValue::string("b")})},
                         {"n", JSONValue::integer(1)}};
  kavri::SettingsSalvage::join(
      into, {{"list", JSONValue::array({JSONValue::string("c"), JSONValue::string("a")})},
             {"n", JSONValue::integer(2)},
             {"m", JSONValue::boolean(true)}});
  EXPECT_EQ(JSONValue::object(into),
            JSONValue::object({{"list", JSONValue::array({JSONValue::string("a"), JSONValue::string("b"),
                                                          JSONValue::string("c")})},
                               {"n", JSONValue::integer(1)},
                               {"m", JSONValue::boolean(true)}}));
}
