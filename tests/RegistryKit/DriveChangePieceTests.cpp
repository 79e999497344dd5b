// The pure pieces under drive creation and the key operations: the new
// drive's header and size, the creation tokens, what a header says about its
// keys, the drive-folder checks and the PIN of one multi-touch operation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "FenwardenCore/Base64URL.hpp"
#include "RegistryKit/CreationTokens.hpp"
#include "RegistryKit/DriveFolder.hpp"
#include "RegistryKit/DriveKeys.hpp"
#include "RegistryKit/NewVault.hpp"
#include "RegistryKit/RegistryTestSupport.hpp"
#include "RegistryKit/SessionPIN.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is judged by its own mode and not by that of its target. The mask
// drops the file type bits, which lets a folder compare equal to plain 0700. If lstat fails, the
// failure is recorded and the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Credential and salt are taken as text and stored without decoding, so a test can hand in broken
// values or leave either one out.
Unlocker keyUnlocker(std::string id, std::optional<std::string> credential, std::optional<std::string> salt,
                     UnlockerType type = UnlockerType::fido2HmacSecret) {
  Unlocker u;
  u.id = std::move(id);
  u.type = type;
  u.credentialID = std::move(credential);
  u.salt = std::move(salt);
  return u;
}

}  // namespace

TEST(NewVaultValues, CapacityIsWholeMebibytesWithTheFallbackForUnknownAndTinyDisks) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::int64_t mb;
  };
  // The expected values follow from whole division by 1048576: one byte short of 3 MiB gives 2,
  // and 500 GiB gives 500 * 1024 = 512000. A disk under one MiB would divide to 0, a size no drive
  // can have, so it gets the same 256000 as an unknown one. The cast keeps the last product from
  // overflowing int.
  for (const Case& c : std::vector<Case>{{std::nullopt, 256000},
                                         {0, 256000},
                                         {1048575, 256000},
                                         {1048576, 1},
                                         {1048576 * 3 - 1, 2},
                                         {std::uint64_t(500) * 1024 * 1048576, 512000}}) {
    EXPECT_EQ(NewVault::capacityMB(c.bytes), c.mb) << (c.bytes ? std::to_string(*c.bytes) : "unknown");
  }
}

// An unmeasurable folder is reported as nullopt, not as 0 bytes or an exception, and
// defaultCapacityMB turns that into the fallback size.
TEST(NewVaultValues, AFolderThatDoesNotExistCannotBeMeasured) {
  TempDir dir;
  EXPECT_EQ(NewVault::fileSystemBytes(dir.path() / "missing"), std::nullopt);
  EXPECT_GT(NewVault::fileSystemBytes(dir.path()).value_or(0), 0u);
  EXPECT_EQ(VaultRegistry::defaultCapacityMB(dir.path() / "missing"), 256000);
}

TEST(NewVaultValues, IdsAreFreshLowerCaseVersionFourUUIDs) {
  // The fixed 4 is the UUID's version digit and [89ab] its variant digit. regex_match has to cover
  // the whole string, so upper case letters or surrounding braces would fail too.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = NewVault::randomVaultID();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, NewVault::randomVaultID());
}

TEST(NewVaultValues, TimesAreInternetDateTimesInUTC) {
  EXPECT_EQ(NewVault::internetDateTime(WallTime(std::chrono::seconds(1738324800))), "2025-01-31T12:00:00Z");
  // Fractions of a second are cut off, not rounded: 999 ms past noon still reads 12:00:00Z.
  EXPECT_EQ(NewVault::internetDateTime(WallTime(std::chrono::milliseconds(1738324800999))), "2025-01-31T12:00:00Z");
}

TEST(NewVaultValues, TheHeaderCarriesTheFixedValuesAndTheTwoUnlockersInOrder) {
  const Header h = NewVault::header("id-1", "2025-01-31T12:00:00Z", 4096, true, keyUnlocker("u-01", "Y3I", "c2E"),
                                    keyUnlocker("u-recovery", std::nullopt, std::nullopt, UnlockerType::recoveryPhrase));
  EXPECT_EQ(h.format, "kavri-header");
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.vaultID, "id-1");
  EXPECT_EQ(h.label, "KAVRI");
  EXPECT_EQ(h.createdAt, "2025-01-31T12:00:00Z");
  EXPECT_EQ(h.cipher, "aes-256-gcm");
  EXPECT_EQ(h.kdf, "hkdf-sha256");
  EXPECT_EQ(h.volume, (VolumeSpec{"sparsebundle", "APFS", 4096, {}}));
  EXPECT_EQ(h.policy, (Policy{true, 0, true, {}}));
  // Stops the test here if the count is wrong, since the next lines index into the list.
  ASSERT_EQ(h.unlockers.size(), 2u);
  EXPECT_EQ(h.unlockers[0].id, "u-01");
  EXPECT_EQ(h.unlockers[1].id, "u-recovery");
  EXPECT_TRUE(h.extra.empty());
  // The fourth argument decides requirePIN. The header above was built with true, so this one with
  // false shows that the flag is passed through and is not one of the fixed values.
  EXPECT_FALSE(NewVault::header("x", "t", 1, false, {}, {}).policy.requirePIN);
}

// Being the latest and holding the pending drive are separate facts. begin() makes its token the
// latest and so outdates the one before, while hold() and release() change who owns the drive.
TEST(CreationTokenBook, OnlyTheLatestCreationMayHoldThePendingDriveAndOnlyItsHolderOwnsIt) {
  CreationTokens book;
  const CreateToken first = book.begin();
  EXPECT_TRUE(book.isLatest(first));
  const CreateToken second = book.begin();
  EXPECT_FALSE(book.isLatest(first)) << "a creation whose wizard was replaced";
  EXPECT_TRUE(book.isLatest(second));
  // Two creations have begun by now, yet neither holds anything: begin() alone claims no drive.
  EXPECT_FALSE(book.holdsAny());
  book.hold(second);
  EXPECT_TRUE(book.holds(second));
  EXPECT_FALSE(book.holds(first));
  book.release();
  EXPECT_FALSE(book.holds(second));
  EXPECT_FALSE(book.holdsAny());
}

// A candidate needs both a credential and a salt that decode; credentialIDs needs just the
// credential. So u-03, which has no salt, is missing from the candidates but is in the id list,
// while u-02 with its broken credential is in neither. The recovery phrase has no credential and
// drops out of both. Both FIDO2 types count, as u-04 shows, and header order is kept.
TEST(DriveKeyFacts, CandidatesAndCredentialIdsSkipWhatDoesNotDecode) {
  Header h;
  h.unlockers = {keyUnlocker("u-01", Base64URL::encode(Bytes{1, 2}), Base64URL::encode(Bytes(32, 7))),
                 keyUnlocker("u-recovery", std::nullopt, std::nullopt, UnlockerType::recoveryPhrase),
                 keyUnlocker("u-02", "not base64!", Base64URL::encode(Bytes(32, 7))),
                 keyUnlocker("u-03", Base64URL::encode(Bytes{3}), std::nullopt),
                 keyUnlocker("u-04", Base64URL::encode(Bytes{4}), Base64URL::encode(Bytes(32, 8)), UnlockerType::fido2PRF)};
  const auto candidates = DriveKeys::candidates(h);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].unlockerID, "u-01");
  EXPECT_EQ(candidates[0].credentialID, (Bytes{1, 2}));
  EXPECT_EQ(candidates[1].unlockerID, "u-04");
  EXPECT_EQ(DriveKeys::credentialIDs(h), (std::vector<Bytes>{{1, 2}, {3}, {4}}));
}

// The first unlocker that has a salt decides the result. One without a salt is passed over, but a
// salt that does not decode ends the search with nullopt, even though the second key in that case
// has a good one.
TEST(DriveKeyFacts, TheSharedSaltIsTheFirstKeysWhenItDecodes) {
  const std::string salt = Base64URL::encode(Bytes(32, 7));
  struct Case {
    const char* what;
    std::vector<Unlocker> unlockers;
    std::optional<Bytes> expected;
  };
  const std::vector<Case> cases = {
      {"first key's salt", {keyUnlocker("u-01", "AQ", salt), keyUnlocker("u-02", "Ag", Base64URL::encode(Bytes(32, 9)))},
       Bytes(32, 7)},
      {"first with a salt", {keyUnlocker("u-01", "AQ", std::nullopt), keyUnlocker("u-02", "Ag", salt)}, Bytes(32, 7)},
      {"first salt broken", {keyUnlocker("u-01", "AQ", "broken!"), keyUnlocker("u-02", "Ag", salt)}, std::nullopt},
      {"no salt at all", {keyUnlocker("u-01", "AQ", std::nullopt)}, std::nullopt},
      {"no keys", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Header h;
    h.unlockers = c.unlockers;
    EXPECT_EQ(DriveKeys::sharedSalt(h), c.expected) << c.what;
  }
}

// The drive extensions .kavri and .fenwarden are kept as they are, and .KAVRI shows that case does
// not matter. Another suffix counts as part of the name: Work.v2 becomes Work.v2.kavri, where
// replacing the extension would have lost the v2.
TEST(DriveFolders, TheDriveExtensionIsAddedUnlessOneIsThere) {
  EXPECT_EQ(DriveFolder::withVaultExtension("/d/Work"), fs::path("/d/Work.kavri"));
  EXPECT_EQ(DriveFolder::withVaultExtension("/d/Work.kavri"), fs::path("/d/Work.kavri"));
  EXPECT_EQ(DriveFolder::withVaultExtension("/d/Work.KAVRI"), fs::path("/d/Work.KAVRI"));
  EXPECT_EQ(DriveFolder::withVaultExtension("/d/Work.fenwarden"), fs::path("/d/Work.fenwarden"));
  EXPECT_EQ(DriveFolder::withVaultExtension("/d/Work.v2"), fs::path("/d/Work.v2.kavri"));
}

TEST(DriveFolders, ANewDriveFolderIsPrivateAndNeverTakesOverAnExistingOne) {
  TempDir dir;
  const fs::path home = dir.path() / "a" / "home";
  const fs::path root = home / "x.kavri";
  // With the umask cleared, the process no longer strips group and other permissions, so the 0700
  // checked below has to come from create itself. The umask belongs to the whole process and is
  // therefore put back right after the call.
  const mode_t old = ::umask(0);
  DriveFolder::create(home, root);
  ::umask(old);
  EXPECT_EQ(modeOf(root), 0700u);
  // The file stands for an existing drive. The second create must throw instead of accepting the
  // folder, and must leave the header where it is.
  std::ofstream(root / "header.json") << "{}";
  EXPECT_THROW(DriveFolder::create(home, root), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(root / "header.json"));
}

// The link leads to a real, writable folder, so creation would succeed if the link were followed.
// The empty target shows that the refusal comes before anything is made.
TEST(DriveFolders, AHomeThatIsASymbolicLinkGetsNoDrive) {
  TempDir dir;
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "home");
  EXPECT_THROW(DriveFolder::create(dir.path() / "home", dir.path() / "home" / "x.kavri"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(DriveFolders, RemovalRefusesALinkAndLeavesWhatItPointsAt) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  fs::create_directory(target);
  std::ofstream(target / "keep.txt") << "keep";
  fs::create_directory_symlink(target, dir.path() / "link.kavri");
  // refusal() gives the reason as text and remove() throws for the same folder. Afterwards both
  // the link and the file behind it must still be there.
  EXPECT_EQ(DriveFolder::refusal(dir.path() / "link.kavri"), "is a symbolic link");
  EXPECT_THROW(DriveFolder::remove(dir.path() / "link.kavri"), fs::filesystem_error);
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.kavri"));

  // A folder that is already gone is no error, so removing a drive twice does no harm. A real
  // folder goes with its contents, here a file and a subfolder.
  EXPECT_EQ(DriveFolder::refusal(dir.path() / "missing"), std::nullopt);
  EXPECT_NO_THROW(DriveFolder::remove(dir.path() / "missing"));
  fs::create_directories(target / "inner");
  EXPECT_NO_THROW(DriveFolder::remove(target));
  EXPECT_FALSE(fs::exists(target));
}

TEST(SessionPINs, TheUserIsAskedOnceAndLaterTouchesGetACopy) {
  auto ui = std::make_shared<FakeUserInterface>();
  ui->answerPIN("1234");
  SessionPIN pin(ui, "KAVRI", PINPurpose::create);
  auto first = pin.provide();
  ASSERT_TRUE(first);
  auto second = pin.provide();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second->bytes().begin(), second->bytes().end()), "1234");
  // Wipes the copy handed out first. If provide() gave out its kept buffer, the third PIN would
  // come back wiped as well.
  first->zeroize();
  auto third = pin.provide();
  EXPECT_EQ(std::string(third->bytes().begin(), third->bytes().end()), "1234") << "the kept PIN is a buffer of its own";
  // Three calls to provide() make one PIN request. The two later ones show the touch prompt
  // instead, because the PIN is already known.
  EXPECT_EQ(ui->lines(), (std::vector<std::string>{"requestPIN KAVRI", "waitTouch KAVRI", "waitTouch KAVRI"}));
  pin.clear();
  EXPECT_EQ(ui->lines().back(), "dismiss");
  EXPECT_FALSE(pin.provide()) << "cleared: asked again, and the script answers Cancel";
}

TEST(SessionPINs, ARefusedPINIsWipedNotKeptAndRemembered) {
  auto ui = std::make_shared<FakeUserInterface>();
  ui->answerPIN("2468");
  std::string offered;
  // The callback answers true to refuse a PIN, not to accept it: 2468 is refused here and 1357
  // passes further down.
  SessionPIN pin(ui, "Work", PINPurpose::unlock, [&](const SecureBytes& p) {
    offered.assign(p.bytes().begin(), p.bytes().end());
    return offered == "2468";
  });
  EXPECT_FALSE(pin.provide());
  EXPECT_TRUE(pin.rejected());
  EXPECT_EQ(offered, "2468");
  // A refusal also closes the prompt, and no touch is asked for.
  EXPECT_EQ(ui->lines(), (std::vector<std::string>{"requestPIN Work", "dismiss"}));
  // Had the refused PIN been kept, the next provide() would return 2468 without asking. Getting
  // 1357 shows that the user was asked again.
  ui->answerPIN("1357");
  auto accepted = pin.provide();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(std::string(accepted->bytes().begin(), accepted->bytes().end()), "1357");
}

TEST(SessionPINs, ACopyIsABufferOfItsOwn) {
  const SecureBytes original = SecureBytes::fromText("secret");
  const SecureBytes copy = SessionPIN::copy(original);
  // zeroize() can be called on a const SecureBytes, so const does not protect the contents. A copy
  // that shared the buffer would be wiped here too.
  original.zeroize();
  EXPECT_EQ(std::string(copy.bytes().begin(), copy.bytes().end()), "secret");
}
