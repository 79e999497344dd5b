// Header storage in a real folder: the first write, the backup rules, the
// fall-backs of a load, the file modes, and every state a write can be
// interrupted in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/HeaderFixtures.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/VaultLayout.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readText;
using testing::sampleHeader;
using testing::TempFolder;
using testing::text;
using testing::writeHeaderFile;
using testing::writeText;

// The error expected when neither the header nor the backup yields a usable header and neither has
// a newer version.
const FenwardenError corrupt = FenwardenError::headerCorrupt(false);

std::optional<FenwardenError> loadError(const VaultLayout& layout) {
  return testing::errorOf([&] { HeaderStore::load(layout); });
}

// The expected file contents come from the serializer itself, so comparisons with this text check
// that the store writes those bytes unchanged.
std::string bytesOf(const Header& h) { return text(HeaderBytes::serialize(h)); }

// The keychain copy is off, so the outcome of a load depends on the folder alone. Against h0,
// h1Adds keeps both unlocker ids and adds u-02, while h1Drops loses u-01; that difference decides
// what a write puts in the backup.
class HeaderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { HeaderMirror::setEnabled(false); }
  TempFolder temp;
  // Members are initialised in order of declaration, so temp has to stay above layout, whose path
  // is built from it.
  VaultLayout layout{temp / "6f1c9a52.kavri"};
  const Header h0 = sampleHeader({"u-01", "u-recovery"}, "H0");
  const Header h1Adds = sampleHeader({"u-01", "u-02", "u-recovery"}, "H1");
  const Header h1Drops = sampleHeader({"u-recovery"}, "H1");
};

TEST_F(HeaderStoreTest, LayoutNamesTheFolderFiles) {
  // The trailing slash is dropped, so both spellings of a folder give equal layouts. The root
  // folder "/" keeps its slash, as nothing would be left without it.
  const VaultLayout withSlash(temp / "d.kavri/");
  EXPECT_EQ(withSlash.root, temp / "d.kavri");
  EXPECT_EQ(withSlash, VaultLayout(temp / "d.kavri"));
  EXPECT_EQ(withSlash.headerURL(), temp / "d.kavri" / "header.json");
  EXPECT_EQ(withSlash.backupURL(), temp / "d.kavri" / "header.json.bak");
  EXPECT_EQ(withSlash.containerURL(), temp / "d.kavri" / "container.sparsebundle");
  EXPECT_EQ(VaultLayout("/").root, fs::path("/"));

  // Letter case is ignored, but the rest must match in full: the extension is given without its
  // dot, and a trailing space or a shortened word is refused.
  const struct {
    std::string_view ext;
    bool isVault;
  } cases[] = {{"kavri", true},   {"KAVRI", true},  {"FENWARDEN", true}, {"Fenwarden", true},
               {"kavri ", false}, {".kavri", false}, {"fenwarden ", false}, {"", false}, {"kav", false}};
  for (const auto& c : cases) EXPECT_EQ(VaultLayout::isVaultExtension(c.ext), c.isVault) << c.ext;
}

TEST_F(HeaderStoreTest, FirstWriteCreatesAPrivateFolderAndHeader) {
  // Three folder levels are missing here. The modes of the outermost and innermost are checked, so
  // private modes must reach created parents as well as the vault folder.
  const VaultLayout nested(temp / "a" / "b" / "drive.kavri");
  HeaderStore::write(h0, nested);
  EXPECT_EQ(modeOf(nested.root), 0700u);
  EXPECT_EQ(modeOf(temp / "a"), 0700u);
  EXPECT_EQ(modeOf(nested.headerURL()), 0600u);
  EXPECT_EQ(readText(nested.headerURL()), bytesOf(h0));
  EXPECT_FALSE(fs::exists(nested.backupURL()));
  // Nothing else is left in the folder: no temporary files of any kind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.root), fs::directory_iterator()), 1);
  EXPECT_EQ(HeaderStore::load(nested), (HeaderLoadResult{h0, false}));
}

TEST_F(HeaderStoreTest, ExistingFolderIsAcceptedAsItIs) {
  fs::create_directories(layout.root);
  // This mode differs from the 0700 a newly created folder gets, so a write that reset the mode of
  // an existing folder would be noticed.
  fs::permissions(layout.root, fs::perms(0750));
  HeaderStore::write(h0, layout);
  EXPECT_EQ(modeOf(layout.root), 0750u);
}

TEST_F(HeaderStoreTest, WriteThatKeepsEveryUnlockerKeepsThePreviousHeaderAsBackup) {
  HeaderStore::write(h0, layout);
  // Both ids of h0 are still in h1Adds, so keeping h0 as the backup brings back no removed
  // unlocker.
  HeaderStore::write(h1Adds, layout);
  EXPECT_EQ(readText(layout.headerURL()), bytesOf(h1Adds));
  EXPECT_EQ(readText(layout.backupURL()), bytesOf(h0));
  EXPECT_EQ(modeOf(layout.backupURL()), 0600u);
  EXPECT_FALSE(fs::exists(layout.temporaryURL()));
}

TEST_F(HeaderStoreTest, WriteThatDropsAnUnlockerLeavesItInNeitherFile) {
  HeaderStore::write(h0, layout);
  // Here u-01 is dropped. Keeping h0 as the backup would leave that unlocker in the folder, so the
  // new bytes go into both files.
  HeaderStore::write(h1Drops, layout);
  EXPECT_EQ(readText(layout.headerURL()), bytesOf(h1Drops));
  EXPECT_EQ(readText(layout.backupURL()), bytesOf(h1Drops));
  EXPECT_EQ(modeOf(layout.backupURL()), 0600u);
}

TEST_F(HeaderStoreTest, BackupRuleComparesUnlockerIdsOnly) {
  Header renamed = h0;
  renamed.unlockers[0].label = "Renamed";
  renamed.unlockers[0].type = UnlockerType::fido2PRF;
  Header noUnlockers = h0;
  noUnlockers.unlockers.clear();
  // The old header becomes the backup exactly when its ids all appear in the new one. An old
  // header without unlockers meets this trivially, since it has nothing to lose; a new header
  // without unlockers fails it against h0, whose two ids are both dropped.
  const struct {
    const char* what;
    Header old;
    Header next;
    bool keepsOld;
  } cases[] = {
      {"same ids, other fields changed", h0, renamed, true},
      {"old without unlockers", noUnlockers, h1Drops, true},
      {"new without unlockers", h0, noUnlockers, false},
      {"one id dropped", h0, h1Drops, false},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case gives the first write no earlier header or backup to deal with.
    TempFolder folder;
    const VaultLayout l(folder / "d.kavri");
    HeaderStore::write(c.old, l);
    HeaderStore::write(c.next, l);
    EXPECT_EQ(readText(l.backupURL()), bytesOf(c.keepsOld ? c.old : c.next)) << c.what;
  }
}

TEST_F(HeaderStoreTest, WriteOverAnUnreadableHeaderPutsTheNewBytesInBothFiles) {
  // The second text is a valid header except for its version: the 12 characters of "version": 1
  // are exchanged for version 2. If the serializer's spacing changed, find would return npos and
  // replace would throw, so the case could not quietly test an unmodified header.
  for (const std::string& old : {std::string("{ not json"), bytesOf(h0).replace(bytesOf(h0).find("\"version\": 1"), 12, "\"version\": 2")}) {
    TempFolder folder;
    const VaultLayout l(folder / "d.kavri");
    fs::create_directories(l.root);
    writeText(l.headerURL(), old);
    HeaderStore::write(h1Adds, l);
    EXPECT_EQ(readText(l.headerURL()), bytesOf(h1Adds));
    // Neither old text gives ids that could be compared, and the write then acts as it does for a
    // dropped unlocker: the old bytes survive in neither file.
    EXPECT_EQ(readText(l.backupURL()), bytesOf(h1Adds));
  }
}

// With no header to replace, there is nothing to move aside, and the backup is left untouched even
// though its text is not a header at all.
TEST_F(HeaderStoreTest, WriteWithoutHeaderLeavesAnExistingBackupAlone) {
  fs::create_directories(layout.root);
  writeText(layout.backupURL(), "earlier backup");
  HeaderStore::write(h0, layout);
  EXPECT_EQ(readText(layout.backupURL()), "earlier backup");
  EXPECT_EQ(readText(layout.headerURL()), bytesOf(h0));
}

TEST_F(HeaderStoreTest, WriteReplacesAStaleTemporaryFile) {
  fs::create_directories(layout.root);
  writeText(layout.temporaryURL(), "left over by a crash");
  HeaderStore::write(h0, layout);
  EXPECT_FALSE(fs::exists(layout.temporaryURL()));
  EXPECT_EQ(HeaderStore::load(layout).header, h0);
}

TEST_F(HeaderStoreTest, FailedWriteReportsTheFileErrorAndKeepsTheOldHeader) {
  HeaderStore::write(h0, layout);
  // A folder where the backup should be: removing the old backup fails.
  fs::create_directories(layout.backupURL() / "blocker");
  try {
    // No id is dropped, so this write takes the path that makes h0 the backup, for which the old
    // backup must first be removed.
    HeaderStore::write(h1Adds, layout);
    FAIL() << "the write should have failed";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), layout.backupURL());
    // On Linux, unlink on a directory fails with EISDIR. The exception carries that code and the
    // backup's path, so the caller learns which file stood in the way.
    EXPECT_EQ(e.code(), std::error_code(EISDIR, std::system_category()));
  }
  // The old backup is removed before the header is touched, so a failure at that step leaves h0 in
  // place and no fall-back is needed.
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h0, false}));
}

TEST_F(HeaderStoreTest, WriteIntoAPathThatIsAFileFails) {
  writeText(temp / "file", "x");
  // First the vault folder itself is a regular file, then a parent of it is. Both must fail
  // without replacing or changing that file.
  EXPECT_THROW(HeaderStore::write(h0, VaultLayout(temp / "file")), fs::filesystem_error);
  EXPECT_THROW(HeaderStore::write(h0, VaultLayout(temp / "file" / "d.kavri")), fs::filesystem_error);
  EXPECT_EQ(readText(temp / "file"), "x");
}

// What a load finds in each combination of the two files.
TEST_F(HeaderStoreTest, LoadFallsBackInOrderAndReportsTheRightError) {
  const std::string v2Bytes = bytesOf(h0).replace(bytesOf(h0).find("\"version\": 1"), 12, "\"version\": 2");
  const std::string v3Bytes = bytesOf(h0).replace(bytesOf(h0).find("\"version\": 1"), 12, "\"version\": 3");
  const std::optional<std::string> absent;
  // Each case sets either a result or an error. A corrupt or missing header sends the load on to
  // the backup, but a header of a newer version ends it at once, even beside a valid backup. A
  // newer version found in the backup is reported in preference to corruption: garbage beside
  // version 3 gives unsupportedHeaderVersion(3), while garbage beside "{}" gives the corrupt
  // error.
  const struct {
    const char* what;
    std::optional<std::string> header, backup;
    std::optional<HeaderLoadResult> result;
    std::optional<FenwardenError> error;
  } cases[] = {
      {"header only", bytesOf(h0), absent, HeaderLoadResult{h0, false}, {}},
      {"header wins over backup", bytesOf(h1Adds), bytesOf(h0), HeaderLoadResult{h1Adds, false}, {}},
      {"missing header, valid backup", absent, bytesOf(h0), HeaderLoadResult{h0, true}, {}},
      {"corrupt header, valid backup", "garbage", bytesOf(h0), HeaderLoadResult{h0, true}, {}},
      {"newer header, valid backup", v2Bytes, bytesOf(h0), {}, FenwardenError::unsupportedHeaderVersion(2)},
      {"corrupt header, newer backup", "garbage", v3Bytes, {}, FenwardenError::unsupportedHeaderVersion(3)},
      {"both corrupt", "garbage", "{}", {}, corrupt},
      {"both missing", absent, absent, {}, corrupt},
      {"empty header file, missing backup", "", absent, {}, corrupt},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const VaultLayout l(folder / "d.kavri");
    fs::create_directories(l.root);
    if (c.header) writeText(l.headerURL(), *c.header);
    if (c.backup) writeText(l.backupURL(), *c.backup);
    if (c.result) {
      EXPECT_EQ(HeaderStore::load(l), *c.result) << c.what;
    } else {
      EXPECT_EQ(loadError(l), c.error) << c.what;
    }
    // A load never writes to the folder while the keychain copy is off.
    EXPECT_EQ(readText(l.headerURL()), c.header) << c.what;
    // An absent file has to stay absent too, so a load that restored or created one would fail
    // here.
    EXPECT_EQ(readText(l.backupURL()), c.backup) << c.what;
  }
}

TEST_F(HeaderStoreTest, UnreadableHeaderFallsBackToTheBackup) {
  fs::create_directories(layout.root);
  // The path exists but cannot be read as a file. Unlike a mode without read permission, this also
  // holds when the tests run as root.
  fs::create_directory(layout.headerURL());  // a folder where the file should be
  writeHeaderFile(layout.backupURL(), h0);
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h0, true}));

  fs::remove(layout.headerURL());
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so an
  // ordinary blocking open would hang the test.
  ASSERT_EQ(::mkfifo(layout.headerURL().c_str(), 0600), 0);  // must not block the load
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h0, true}));
}

TEST_F(HeaderStoreTest, OversizedFilesCountAsUnreadable) {
  fs::create_directories(layout.root);
  // One byte past the limit is enough to make the load turn to the backup, as it does for a
  // corrupt header.
  writeText(layout.headerURL(), std::string(HeaderStore::maxHeaderFileSize + 1, ' '));
  writeHeaderFile(layout.backupURL(), h0);
  EXPECT_EQ(HeaderStore::load(layout), (HeaderLoadResult{h0, true}));
}

// Every state a write passes through, as left behind by a crash at that
// point: a load still finds a complete header, and the next write recovers.
TEST_F(HeaderStoreTest, EveryInterruptedWriteStateStillLoads) {
  const Header earlier = sampleHeader({"u-01", "u-recovery"}, "earlier");
  const Header& H0 = h0;
  const Header& H1 = h1Adds;
  // H2 contains the ids of the other headers, so the recovering write drops no unlocker in any of
  // the states.
  const Header H2 = sampleHeader({"u-01", "u-02", "u-03", "u-recovery"}, "H2");
  const std::optional<Header> none;
  // The rows cover both ways a write can go. To keep the old header, it removes the earlier
  // backup, moves the header to the backup and then moves the temporary file into place. To
  // discard it, it writes the new bytes as the backup, removes the header and then moves the
  // temporary file. In both, a complete header stands under the header or backup name at each
  // step; with the header gone, the load gives H0 on the first way and H1 on the second, with
  // usedBackup true.
  const struct {
    const char* after;
    std::optional<Header> header, backup, temporary;
    Header loaded;
    bool usedBackup;
  } states[] = {
      {"temporary file written", H0, earlier, H1, H0, false},
      {"earlier backup removed", H0, none, H1, H0, false},
      {"old header moved to backup", none, H0, H1, H0, true},
      {"new bytes written as backup", H0, H1, H1, H0, false},
      {"old header removed", none, H1, H1, H1, true},
      {"temporary moved, old kept", H1, H0, none, H1, false},
      {"temporary moved, new as backup", H1, H1, none, H1, false},
  };
  for (const auto& s : states) {
    TempFolder folder;
    const VaultLayout l(folder / "d.kavri");
    fs::create_directories(l.root);
    if (s.header) writeHeaderFile(l.headerURL(), *s.header);
    if (s.backup) writeHeaderFile(l.backupURL(), *s.backup);
    // The temporary file holds a complete header too, yet the load must not take it: with H0,
    // earlier and H1 in the three files, the answer is H0.
    if (s.temporary) writeHeaderFile(l.temporaryURL(), *s.temporary);

    EXPECT_EQ(HeaderStore::load(l), (HeaderLoadResult{s.loaded, s.usedBackup})) << s.after;
    // A header found in the backup is not written back by the load.
    EXPECT_EQ(fs::exists(l.headerURL()), s.header.has_value()) << s.after;

    // The next write has to cope with whatever the crash left, including a temporary file already
    // in its way.
    HeaderStore::write(H2, l);
    EXPECT_EQ(HeaderStore::load(l), (HeaderLoadResult{H2, false})) << s.after;
    EXPECT_FALSE(fs::exists(l.temporaryURL())) << s.after;
  }
}

}  // namespace
}  // namespace kavri
