// Header backup files: export, load and restore into a drive folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/HeaderFixtures.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/VaultBackup.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using testing::errorOf;
using testing::modeOf;
using testing::readText;
using testing::sampleHeader;
using testing::TempFolder;
using testing::text;
using testing::writeText;

// Gives each test an empty folder and two drives that differ in label and id, so a backup can be
// offered to its own drive or to a foreign one.
class VaultBackupTest : public ::testing::Test {
 protected:
  // Set before each test, so that none depends on a mirror setting left by an earlier one.
  void SetUp() override { HeaderMirror::setEnabled(false); }

  // Header and backup file bytes of a drive folder, to show they stayed put.
  std::pair<std::optional<std::string>, std::optional<std::string>> filesOf(const VaultLayout& l) {
    return {readText(l.headerURL()), readText(l.backupURL())};
  }

  TempFolder temp;
  const Header driveA = [] {
    Header h = sampleHeader({"u-01", "u-recovery"}, "Drive A", "aaaaaaaa-0000-4000-8000-000000000001");
    // A member beyond the sample header, so the round trips of drive A also run with extra data.
    h.extra["future"] = JSONValue::object({{"n", JSONValue::number(0.5)}});
    return h;
  }();
  const Header driveB = sampleHeader({"u-01", "u-recovery"}, "Drive B", "bbbbbbbb-0000-4000-8000-000000000002");
};

TEST_F(VaultBackupTest, ExportedFileIsTheHeaderFileByteForByte) {
  const auto file = temp / "a.kavri-backup";
  VaultBackup::exportTo(driveA, file);
  // Readable and writable by the owner alone.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(VaultBackup::load(file), driveA);

  const VaultLayout layout(temp / "a.kavri");
  HeaderStore::write(driveA, layout);
  // Export and HeaderStore must write identical bytes, not merely headers that load as equal.
  EXPECT_EQ(readText(file), readText(layout.headerURL()));

  // Exporting again replaces the file as a whole.
  VaultBackup::exportTo(driveB, file);
  EXPECT_EQ(VaultBackup::load(file), driveB);
}

TEST_F(VaultBackupTest, ExportIntoAMissingFolderFailsAndCreatesNothing) {
  // The export does not create parent folders; it reports the file system's error.
  EXPECT_THROW(VaultBackup::exportTo(driveA, temp / "missing" / "a.backup"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(temp / "missing"));
}

TEST_F(VaultBackupTest, LoadReportsWhatIsWrongWithTheFile) {
  writeText(temp / "garbage", "not a header");
  std::string newer = text(HeaderBytes::serialize(driveA));
  // The pattern is 12 characters long and so is its replacement, so only the number changes. If
  // the pattern were not found, replace() would throw out_of_range and the test would fail, not
  // pass on an unchanged header.
  newer.replace(newer.find("\"version\": 1"), 12, "\"version\": 7");
  writeText(temp / "newer", newer);

  EXPECT_EQ(errorOf([&] { VaultBackup::load(temp / "garbage"); }), FenwardenError::headerCorrupt(false));
  EXPECT_EQ(errorOf([&] { VaultBackup::load(temp / "newer"); }), FenwardenError::unsupportedHeaderVersion(7));

  // A file that cannot be read says so; it is not reported as a damaged
  // drive header, and a restore from it writes nothing.
  const auto readError = [](const fs::path& file) -> std::error_code {
    try {
      (void)VaultBackup::load(file);
    } catch (const fs::filesystem_error& e) {
      return e.code();
    }
    // An empty code means the load succeeded; it matches neither of the errors expected below.
    return {};
  };
  // Comparing with std::errc tests the portable meaning of the code and not a raw system number.
  EXPECT_EQ(readError(temp / "absent"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(readError(temp.path()), std::errc::is_a_directory);
  const VaultLayout layout(temp / "d.kavri");
  EXPECT_THROW(VaultBackup::restore(temp / "absent", layout), fs::filesystem_error);
  // The backup is read before the drive folder is made, so a failed read leaves no empty folder
  // behind.
  EXPECT_FALSE(fs::exists(layout.root));
}

TEST_F(VaultBackupTest, RestoreOfAnotherDrivesBackupIsRefusedAndTouchesNothing) {
  const auto backupOfA = temp / "a.backup";
  VaultBackup::exportTo(driveA, backupOfA);

  const VaultLayout b(temp / "b.kavri");
  HeaderStore::write(driveB, b);
  HeaderStore::write(driveB, b);  // so that both files exist
  const auto before = filesOf(b);
  EXPECT_EQ(errorOf([&] { VaultBackup::restore(backupOfA, b); }), FenwardenError::backupVaultMismatch());
  EXPECT_EQ(filesOf(b), before);

  // The drive id also counts when only B's own backup file is readable.
  writeText(b.headerURL(), "damaged");
  // Taken anew, because the damaged header already differs from the first snapshot.
  const auto damaged = filesOf(b);
  EXPECT_EQ(errorOf([&] { VaultBackup::restore(backupOfA, b); }), FenwardenError::backupVaultMismatch());
  EXPECT_EQ(filesOf(b), damaged);
}

TEST_F(VaultBackupTest, RestoreOfTheDrivesOwnBackupReplacesItsHeader) {
  const VaultLayout a(temp / "a.kavri");
  HeaderStore::write(driveA, a);
  const auto backup = temp / "a.backup";
  VaultBackup::exportTo(driveA, backup);

  Header changed = driveA;
  changed.label = "Changed";
  // Makes the drive's header differ from the backup in its label. The id stays the same, which is
  // what lets the restore go ahead.
  HeaderStore::write(changed, a);

  EXPECT_EQ(VaultBackup::restore(backup, a), driveA);
  EXPECT_EQ(HeaderStore::load(a), (HeaderLoadResult{driveA, false}));
  // The header that was replaced is kept as the drive's backup file, so a restore does not lose
  // it.
  EXPECT_EQ(readText(a.backupURL()), text(HeaderBytes::serialize(changed)));
}

// With no readable header there is no id to compare, so drive A's backup goes into a folder that
// drive B may have used. These are the drives that most need a restore.
TEST_F(VaultBackupTest, RestoreIntoAnUnreadableDriveSkipsTheIdCheck) {
  Header newer = driveB;
  std::string newerBytes = text(HeaderBytes::serialize(newer));
  // Still carries drive B's id, but in a version this code does not read, so the id must not cause
  // a mismatch.
  newerBytes.replace(newerBytes.find("\"version\": 1"), 12, "\"version\": 2");
  const struct {
    const char* what;
    std::optional<std::string> header, backup;
  } cases[] = {
      {"no header files at all", std::nullopt, std::nullopt},
      {"both files damaged", "damaged", "{}"},
      {"header of a newer version", newerBytes, std::nullopt},
  };
  const auto backupOfA = temp / "a.backup";
  VaultBackup::exportTo(driveA, backupOfA);
  for (const auto& c : cases) {
    // A separate folder for each case, so the files restored by one cannot make the next one
    // readable.
    TempFolder folder;
    const VaultLayout target(folder / "b.kavri");
    fs::create_directories(target.root);
    if (c.header) writeText(target.headerURL(), *c.header);
    if (c.backup) writeText(target.backupURL(), *c.backup);
    EXPECT_EQ(VaultBackup::restore(backupOfA, target), driveA) << c.what;
    // Loading from the folder shows that the restored header was really written, beyond the value
    // restore() returned.
    EXPECT_EQ(HeaderStore::load(target), (HeaderLoadResult{driveA, false})) << c.what;
  }
}

TEST_F(VaultBackupTest, RestoreOfANewerBackupWritesNothing) {
  std::string newer = text(HeaderBytes::serialize(driveA));
  newer.replace(newer.find("\"version\": 1"), 12, "\"version\": 3");
  writeText(temp / "newer.backup", newer);
  const VaultLayout target(temp / "a.kavri");
  EXPECT_EQ(errorOf([&] { VaultBackup::restore(temp / "newer.backup", target); }),
            FenwardenError::unsupportedHeaderVersion(3));
  // The version is checked before the first write, so the target folder does not even come into
  // being.
  EXPECT_FALSE(fs::exists(target.root));
}

}  // namespace
}  // namespace kavri
