// A bundle's bands are opened without following links or waiting on FIFOs:
// the helper runs as root over folders its user controls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "DiskImageCore/bundle/BandFolder.hpp"
#include "DiskImageCore/bundle/BandStore.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "ToolTestSupport.hpp"

using namespace kavri::diskimage;
using kavri::diskimage::test::TempDir;
using kavri::diskimage::test::writeAll;

namespace {

// Bands of 65536 bytes on a disk of 16 bands, so the bands within the disk are named 0 to f.
const BundleInfo kInfo{65536, 16 * 65536};

// The message a store over the folder refuses with; empty when it opens.
std::string refusal(const std::filesystem::path& bands) {
  try {
    BandStore store(bands, kInfo, 4096, false, 4);
  } catch (const DiskImageError& error) {
    // The kind is checked here, so every test that expects a refusal also checks how it is
    // classified.
    EXPECT_EQ(error.kind(), ErrorKind::invalidImage) << error.what();
    return error.what();
  }
  return {};
}

}  // namespace

TEST(DiskImageBandFolder, BandsThatAreNoRegularFileAreRefusedByName) {
  TempDir dir;
  writeAll(dir / "scratch", "a file of the user's choice");
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* said;
  } cases[] = {
      {"link to a file", [&](const auto& band) { std::filesystem::create_symlink(dir / "scratch", band); }, "is a symbolic link"},
      {"dangling link", [&](const auto& band) { std::filesystem::create_symlink(dir / "nowhere", band); }, "is a symbolic link"},
      {"FIFO", [](const auto& band) { ASSERT_EQ(::mkfifo(band.c_str(), 0600), 0); }, "is a FIFO"},
      {"folder", [](const auto& band) { std::filesystem::create_directory(band); }, "is a folder"},
  };
  for (const auto& entry : cases) {
    const auto bands = dir / (std::string("bands-") + entry.name);
    std::filesystem::create_directory(bands);
    // A regular band sits beside the bad one, so the message has to pick out the right entry.
    writeAll(bands / "0", "");
    // The name 1f is band 31, beyond the 16 bands of this disk, and its type is checked all the
    // same.
    entry.make(bands / "1f");
    const auto said = refusal(bands);
    EXPECT_NE(said.find("the band " + (bands / "1f").string() + " " + entry.said), std::string::npos)
        << entry.name << ": " << said;
  }
}

// A hard link is a regular file under a second name, so the type check lets it pass. The folder
// .cache and the link 01 would be refused if they had band names; since they have none, their type
// does not matter.
TEST(DiskImageBandFolder, HardLinksAndEntriesThatNameNoBandAreAccepted) {
  TempDir dir;
  std::filesystem::create_directory(dir / "bands");
  writeAll(dir / "host-band", std::string(4096, 'x'));
  std::filesystem::create_hard_link(dir / "host-band", dir / "bands" / "0");
  std::filesystem::create_directory(dir / "bands" / ".cache");
  std::filesystem::create_symlink(dir / "host-band", dir / "bands" / "01");  // "01" is never read as band 1
  EXPECT_EQ(refusal(dir / "bands"), "");
}

TEST(DiskImageBandFolder, ABandsFolderThatIsALinkOrMissingIsRefusedNamingThePath) {
  TempDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_NE(refusal(dir / "linked").find("the bands folder " + (dir / "linked").string() + " is a symbolic link"),
            std::string::npos);
  EXPECT_NE(refusal(dir / "missing").find("the image has no bands folder at " + (dir / "missing").string()),
            std::string::npos);
  writeAll(dir / "plain", "");
  EXPECT_NE(refusal(dir / "plain").find("is a file, not a folder"), std::string::npos);
  // A link higher up: the bundle itself swapped for a link to another one.
  std::filesystem::create_directory(dir / "other");
  // Here the last component, bands, is a real folder and the link is its parent, so looking at the
  // last component alone would not notice it.
  std::filesystem::create_directory(dir / "other" / "bands");
  std::filesystem::create_directory_symlink(dir / "other", dir / "swapped");
  EXPECT_NE(refusal(dir / "swapped" / "bands")
                .find("the bands folder " + (dir / "swapped" / "bands").string() + " is reached through a symbolic link"),
            std::string::npos);
}

TEST(DiskImageBandFolder, ABandReplacedAfterTheCheckIsNeverOpenedThroughAndNeverBlocks) {
  TempDir dir;
  std::filesystem::create_directory(dir / "bands");
  // The folder is opened while still empty, and the link and the FIFO are put in afterwards. This
  // order makes openBandFile itself meet them, with no earlier check to stop them.
  const auto folder = openBandsFolder(dir / "bands");
  writeAll(dir / "scratch", "keep");
  std::filesystem::create_symlink(dir / "scratch", dir / "bands" / "0");
  ASSERT_EQ(::mkfifo((dir / "bands" / "1").c_str(), 0600), 0);
  // Cleared so that a value left by an earlier call cannot satisfy the check below.
  errno = 0;
  // O_CREAT must not weaken the refusal: the link's target exists and is writable, and the open
  // still fails with ELOOP.
  EXPECT_FALSE(openBandFile(folder.get(), "0", O_RDWR | O_CREAT));
  EXPECT_EQ(errno, ELOOP);
  // Without a writer, a plain open of a FIFO for reading would wait for ever.
  EXPECT_FALSE(openBandFile(folder.get(), "1", O_RDONLY));
  // The FIFO is turned away with an error of its own, so the caller can tell it from a link.
  EXPECT_EQ(errno, EIO);
  bool created = false;
  EXPECT_TRUE(openBandFile(folder.get(), "2", O_RDWR | O_CREAT, &created));
  EXPECT_TRUE(created);
  // The flag is still true from the first call, so the check below proves that an open of an
  // existing band writes false to it.
  EXPECT_TRUE(openBandFile(folder.get(), "2", O_RDWR | O_CREAT, &created));
  EXPECT_FALSE(created);
  // The link's target still holds its four bytes, so the refused open neither truncated nor
  // changed it.
  EXPECT_EQ(test::readAll(dir / "scratch"), std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}));
}

TEST(DiskImageBandFolder, BandNamesAreLowerCaseHexWithoutLeadingZeros) {
  // Sixteen digits f are 2^64 - 1, the largest 64-bit number. The list below has seventeen, which
  // would overflow. A lone 0 is valid although 00 and 01 are not, so each number has exactly one
  // name.
  for (const char* name : {"0", "1", "ff", "7cff", "ffffffffffffffff"}) EXPECT_TRUE(isBandName(name)) << name;
  for (const char* name : {"", "00", "01", "FF", "1g", ".", "..", "x", "fffffffffffffffff"})
    EXPECT_FALSE(isBandName(name)) << name;
}
