// The pure rules of the update service, as tables: the system-release test,
// where Downloads is, the package fields, numbered file names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "UpdateKit/DownloadsFolder.hpp"
#include "UpdateKit/InstallerChecks.hpp"
#include "UpdateKit/SystemRelease.hpp"
#include "UpdateKit/Transfer.hpp"
#include "UpdateKit/UpdateBuild.hpp"
#include "UpdateKit/UpdateTypes.hpp"
#include "UpdateTestSupport.hpp"

using namespace kavri;
using namespace kavri::testing;

// Parts are compared as numbers from left to right, and a part missing from the release counts as
// 0. So 12 satisfies 12.0 but not 12.0.1, and 12.10 is newer than 12.9, which a comparison as text
// would get wrong. A release that is not purely numeric passes any minimum, while an empty or
// missing one fails.
TEST(SystemRelease, ComparesNumericPartsOfTheDebianRelease) {
  struct Case {
    std::optional<std::string> release;
    std::vector<int> minimum;
    bool atLeast;
  };
  const Case cases[] = {
      {"12.5", {12, 5}, true},
      {"12.5\n", {12, 4}, true},
      {"12.5", {12, 6}, false},
      {"12.5", {13, 0}, false},
      {"12", {12, 0}, true},
      {"12", {12, 0, 1}, false},
      {"12.10", {12, 9}, true},
      {"11.9", {12, 0}, false},
      {"12.5.1", {12, 5, 1, 99}, true},  // a fourth number of the minimum is ignored
      {"12.5", {12, 5, 0, 7}, true},
      {"trixie/sid", {99, 0}, true},  // testing and unstable count as newer
      {"12.x", {99, 0}, true},
      {"", {1, 0}, false},
      {std::nullopt, {1, 0}, false},  // no release file counts as older
  };
  for (const auto& c : cases) {
    // The view points into the string held by the case, which outlives the call. Both branches
    // have to be spelled as optionals of a view, or the conditional would have no common type.
    const std::optional<std::string_view> release =
        c.release ? std::optional<std::string_view>(*c.release) : std::nullopt;
    EXPECT_EQ(SystemRelease::isAtLeast(release, c.minimum), c.atLeast) << c.release.value_or("(none)");
  }
}

TEST(SystemRelease, ReadsTheReleaseFile) {
  ScratchFolder scratch;
  // The newline is kept because the real release file ends with one, and it must not spoil the
  // last number.
  writeFileBytes(scratch.path() / "debian_version", bytesOfText("12.5\n"));
  EXPECT_TRUE(SystemRelease::fileIsAtLeast(scratch.path() / "debian_version", {12, 0}));
  EXPECT_FALSE(SystemRelease::fileIsAtLeast(scratch.path() / "debian_version", {13, 0}));
  EXPECT_FALSE(SystemRelease::fileIsAtLeast(scratch.path() / "missing", {1, 0}));
}

// The first usable source wins, and one that cannot be used is passed over without an error. Home
// is an argument, so the table needs no such folder on the machine.
TEST(DownloadsFolder, EnvironmentThenUserDirsThenHome) {
  const std::filesystem::path home = "/home/ada";
  struct Case {
    std::optional<std::string> environment;
    std::optional<std::string> userDirs;
    std::filesystem::path expected;
  };
  // Only absolute paths count, whether written out or begun with $HOME and a slash. So relative/dl
  // and a plain Downloads fall back to the default, and $HOMEWORK is not mistaken for $HOME
  // followed by more text. A bare "$HOME/" gives the home folder itself, without the trailing
  // slash.
  const Case cases[] = {
      {"/data/dl", "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n", "/data/dl"},
      {"relative/dl", std::nullopt, "/home/ada/Downloads"},
      {std::nullopt, "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n",
       "/home/ada/Herunterladen"},
      {std::nullopt, "  XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
      {std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ada"},
      {std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", "/home/ada/Downloads"},
      {std::nullopt, "XDG_DOWNLOAD_DIR=\"Downloads\"\n", "/home/ada/Downloads"},
      {std::nullopt, std::nullopt, "/home/ada/Downloads"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadsFolder::locate(c.environment, c.userDirs, home), c.expected)
        << c.environment.value_or("-") << " / " << c.userDirs.value_or("-");
  }
}

TEST(DownloadsFolder, IsCreatedWhenMissing) {
  ScratchFolder scratch;
  // Neither of the two levels exists yet, so the parent has to be created as well.
  const auto folder = scratch.path() / "home/Downloads";
  ::setenv("XDG_DOWNLOAD_DIR", folder.c_str(), 1);
  EXPECT_EQ(DownloadsFolder::downloadsDirectory(), folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // A file where the folder should be is a disk failure, not a crash.
  writeFileBytes(scratch.path() / "plain", {1});
  ::setenv("XDG_DOWNLOAD_DIR", (scratch.path() / "plain/Downloads").c_str(), 1);
  // A folder cannot be made beneath a regular file. The environment variable holds for the whole
  // process, so it is removed at the end to keep it from later tests.
  try {
    (void)DownloadsFolder::downloadsDirectory();
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "no failure";
  } catch (const DownloadFailed& e) {
    EXPECT_EQ(e.failure(), DownloadFailure::disk);
  }
  ::unsetenv("XDG_DOWNLOAD_DIR");
}

namespace {

// Describes a release whose size and digest are taken from the given bytes. A test can then alter
// the file on disk and know that the difference lies there and not in the description. The version
// is fixed at 1.3.0.
UpdateInfo releaseOf(const std::vector<std::uint8_t>& bytes, std::string fileName = "kavri_1.3.0_amd64.deb") {
  return UpdateInfo{UpdateVersion{1, 3, 0}, downloadURL(fileName), fileName, static_cast<std::int64_t>(bytes.size()),
                    sha256Hex(bytes),       std::nullopt};
}

}  // namespace

TEST(InstallerChecks, SameFileBySizeThenDigest) {
  ScratchFolder scratch;
  const std::vector<std::uint8_t> bytes(3000, 7);
  const UpdateInfo info = releaseOf(bytes);
  const auto file = scratch.path() / "f";
  writeFileBytes(file, bytes);
  EXPECT_TRUE(InstallerChecks::isSameFile(file, info));
  auto changed = bytes;
  // The length stays at 3000, so the size check lets this file through and the digest must catch
  // it. The longer file below already differs in size.
  changed[1500] ^= 1;
  writeFileBytes(file, changed);
  EXPECT_FALSE(InstallerChecks::isSameFile(file, info));
  auto longer = bytes;
  longer.push_back(0);
  writeFileBytes(file, longer);
  EXPECT_FALSE(InstallerChecks::isSameFile(file, info));
  EXPECT_FALSE(InstallerChecks::isSameFile(scratch.path() / "missing", info));
  // A folder has to give a plain no, just like a missing file.
  EXPECT_FALSE(InstallerChecks::isSameFile(scratch.path(), info));

  // Only the file itself counts: not a link to the right bytes, and a FIFO
  // is refused without waiting for a writer.
  writeFileBytes(file, bytes);
  std::filesystem::create_symlink(file, scratch.path() / "link");
  EXPECT_FALSE(InstallerChecks::isSameFile(scratch.path() / "link", info));
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so a wrong
  // implementation would hang here instead of failing.
  ASSERT_EQ(::mkfifo((scratch.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(InstallerChecks::isSameFile(scratch.path() / "fifo", info));
}

TEST(InstallerChecks, PackageFieldsMustNameThisProductReleaseAndMachine) {
  // The bytes do not matter here: the fields are compared with the version, not with size or
  // digest.
  const UpdateInfo info = releaseOf({1});
  const PackageIdentity identity{"kavri", "amd64"};
  const auto fields = InstallerChecks::parseFields("Package: kavri\nVersion: 1.3.0\nArchitecture: amd64\n");
  EXPECT_EQ(fields.at("Package"), "kavri");
  EXPECT_TRUE(InstallerChecks::fieldsMatch(fields, info, identity));
  struct Case {
    const char* output;
    bool accepted;
  };
  // Blanks around a value and a carriage return are dropped, but after that a value must match in
  // full: 1.3.0-1 is not 1.3.0, and kavri-tools is not kavri. The architecture may be the
  // machine's own or all. A missing field is a refusal and not an error, so empty output is
  // refused too.
  const Case cases[] = {
      {"Package: kavri\nVersion: 1.3.0\nArchitecture: all\n", true},
      {"Package:   kavri  \nVersion: 1.3.0\r\nArchitecture: amd64\n", true},
      {"Package: kavri-tools\nVersion: 1.3.0\nArchitecture: amd64\n", false},
      {"Package: kavri\nVersion: 1.3.1\nArchitecture: amd64\n", false},
      {"Package: kavri\nVersion: 1.3.0-1\nArchitecture: amd64\n", false},
      {"Package: kavri\nVersion: 1.3.0\nArchitecture: arm64\n", false},
      {"Package: kavri\nVersion: 1.3.0\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallerChecks::fieldsMatch(InstallerChecks::parseFields(c.output), info, identity), c.accepted)
        << c.output;
  }
}

TEST(InstallerChecks, RealPackagesThroughDpkgDeb) {
  ScratchFolder scratch;
  const PackageIdentity identity = UpdateBuild::packageIdentity();
  struct Case {
    PackageFields fields;
    bool accepted;
  };
  const Case cases[] = {
      {{"kavri", "1.3.0", ""}, true},
      {{"kavri", "1.3.0", "all"}, true},
      {{"kavri-other", "1.3.0", ""}, false},
      {{"kavri", "1.2.9", ""}, false},
      {{"kavri", "1.3.0", identity.architecture == "arm64" ? "amd64" : "arm64"}, false},
  };
  for (const auto& c : cases) {
    const auto bytes = buildPackage(scratch.path(), c.fields);
    const auto file = scratch.path() / "candidate.deb";
    writeFileBytes(file, bytes);
    // The release is described from the very bytes just written, so size and digest agree in each
    // case and only the fields can lead to a refusal.
    EXPECT_EQ(InstallerChecks::verifyPackage(file, releaseOf(bytes), identity), c.accepted)
        << c.fields.package << " " << c.fields.version << " " << c.fields.architecture;
  }
  // Not a package at all, or no dpkg-deb: no.
  writeFileBytes(scratch.path() / "junk.deb", {1, 2, 3});
  EXPECT_FALSE(InstallerChecks::verifyPackage(scratch.path() / "junk.deb", releaseOf({1}), identity));
  const auto good = buildPackage(scratch.path(), {});
  writeFileBytes(scratch.path() / "good.deb", good);
  // The last argument replaces the dpkg-deb program. When it cannot be started the package counts
  // as not verified, and no exception reaches the caller.
  EXPECT_FALSE(
      InstallerChecks::verifyPackage(scratch.path() / "good.deb", releaseOf(good), identity, "/nonexistent/dpkg-deb"));
}

// The name is chosen by looking at what is in the folder now: the plain name if it is free or
// already holds this installer, otherwise the first free number from 1 to 99. When all are taken
// it throws a disk failure.
TEST(DownloadsFolder, NumberedNamesWhenAnotherFileHasTheName) {
  ScratchFolder scratch;
  const std::vector<std::uint8_t> bytes(100, 1);
  const UpdateInfo info = releaseOf(bytes, "kavri_1.3.0_amd64.deb");
  const auto& folder = scratch.path();
  EXPECT_EQ(DownloadsFolder::availableURL(folder, info), folder / "kavri_1.3.0_amd64.deb");
  writeFileBytes(folder / "kavri_1.3.0_amd64.deb", bytes);
  EXPECT_EQ(DownloadsFolder::availableURL(folder, info), folder / "kavri_1.3.0_amd64.deb") << "same installer";
  // One byte against the 100 of the release, so this is no longer the same installer and the name
  // counts as taken.
  writeFileBytes(folder / "kavri_1.3.0_amd64.deb", {9});
  EXPECT_EQ(DownloadsFolder::availableURL(folder, info), folder / "kavri_1.3.0_amd64 (1).deb");
  // Leaves 99 as the one number still free, which tests the upper end of the range. Filling that
  // one too must end in a failure and not in (100).
  for (int n = 1; n <= 98; ++n) writeFileBytes(folder / ("kavri_1.3.0_amd64 (" + std::to_string(n) + ").deb"), {});
  EXPECT_EQ(DownloadsFolder::availableURL(folder, info), folder / "kavri_1.3.0_amd64 (99).deb");
  writeFileBytes(folder / "kavri_1.3.0_amd64 (99).deb", {});
  try {
    (void)DownloadsFolder::availableURL(folder, info);
    ADD_FAILURE() << "no failure";
  } catch (const DownloadFailed& e) {
    EXPECT_EQ(e.failure(), DownloadFailure::disk);
  }
}

TEST(UpdateBuild, ManifestAndSignatureAddresses) {
  const std::string url = UpdateBuild::manifestURL();
  EXPECT_TRUE(url.starts_with("https://" + std::string(UpdateManifest::allowedHost) + "/")) << url;
  EXPECT_EQ(UpdateBuild::signatureURL(url), url + ".sig");
  EXPECT_EQ(UpdateBuild::signatureURL("https://h/latest/KAVRI/linux-amd64.json"),
            "https://h/latest/KAVRI/linux-amd64.json.sig");
  EXPECT_EQ(lastPathComponent("https://h/latest/KAVRI/linux-amd64.json"), "linux-amd64.json");
  // Query and fragment are cut off before the last slash is looked for. Otherwise the slash inside
  // the query would give y#z as the name.
  EXPECT_EQ(lastPathComponent("https://h/a/b.json?x=/y#z"), "b.json");
  EXPECT_TRUE(UpdateBuild::runningVersion().has_value());
}
