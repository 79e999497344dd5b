// The disk utility's view of an attached image, and limiting its container.
#include <algorithm>

#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/PropertyList.hpp"
#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using kavri::Plist;
using namespace kavri::diskimage::test;

namespace {

// Asks diskutil where an attached image's container lies, has it resize the container, and checks
// the result through the mount and the band files. extentOf chains three diskInfo answers into an
// offset and a size, resize passes on a limit in bytes, and bandNumbers tells which bands the
// bundle still has. The container starts 1 MiB into the disk, so a limit on its size ends 1 MiB
// later when counted in bands. A refused resize is known by its failing status and the text
// -69605, and must leave size and data as they were.
constexpr std::uint64_t kMiB = 1048576;

// The target may be a mount path, a container reference or a physical store; extentOf passes all
// three. A failing command marks the test as failed but does not stop it.
std::optional<Plist> diskInfo(const std::string& target) {
  const auto result = runTool("diskutil", {"info", "-plist", target});
  EXPECT_EQ(result.status, 0) << result.err;
  return Plist::parse(result.out);
}

// In bytes from the start of the whole disk, so offset + size is where the container ends. On a 1
// GiB disk, 1 MiB + 1022 MiB leaves the last 1 MiB outside it.
struct Extent {
  std::string container;
  std::uint64_t offset = 0, size = 0;
};

// The three look-ups a caller makes: device, container, physical store.
Extent extentOf(const std::string& target) {
  Extent out;
  const auto device = diskInfo(target);
  out.container = device->root()["APFSContainerReference"].string().value_or("");
  const auto container = diskInfo(out.container);
  const auto stores = container->root()["APFSPhysicalStores"].asArray();
  EXPECT_TRUE(stores && stores->count() == 1);
  // Just the first store is read, hence the check for exactly one: with more, the extent would
  // describe a part of the container.
  const auto store = diskInfo(stores->item(0)["APFSPhysicalStore"].string().value_or(""));
  out.offset = store->root()["PartitionMapPartitionOffset"].unsignedInteger().value_or(0);
  out.size = store->root()["TotalSize"].unsignedInteger().value_or(0);
  return out;
}

// The B suffix marks the number as bytes: 512 * kMiB is sent as 536870912B.
CommandResult resize(const std::string& container, std::uint64_t bytes) {
  return runTool("diskutil", {"apfs", "resizeContainer", container, std::to_string(bytes) + "B"});
}

// Band files are named in hexadecimal, so the name 1f gives 31. Sorted because a directory is
// listed in no fixed order.
std::vector<std::uint64_t> bandNumbers(const std::filesystem::path& image) {
  std::vector<std::uint64_t> out;
  for (const auto& band : std::filesystem::directory_iterator(image / "bands"))
    out.push_back(std::stoull(band.path().filename().string(), nullptr, 16));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(DiskImageToolsTest, ContainerShrinksToALimitAndRefusesWhenItsDataDoesNotFit) {
  const auto image = create("limited", "pass-word", "1g");
  attachAt(image, "mnt");
  const auto before = extentOf((dir / "mnt").string());
  EXPECT_EQ(before.offset, kMiB);
  EXPECT_EQ(before.size, 1022 * kMiB);

  const auto shrunk = resize(before.container, 512 * kMiB);
  ASSERT_EQ(shrunk.status, 0) << shrunk.err;
  const auto after = extentOf((dir / "mnt").string());
  // The limit is the container's own size, so with the offset it ends 513 MiB into the disk.
  EXPECT_EQ(after.offset + after.size, kMiB + 512 * kMiB);
  EXPECT_LE(std::filesystem::space(dir / "mnt").capacity, 512 * kMiB);

  // 300 MiB fits the present 512 MiB but not the 256 MiB asked for next.
  writeFile(dir / "mnt" / "fill.bin", 300 * kMiB, 5);
  const auto hash = sha256File(dir / "mnt" / "fill.bin");
  const auto refused = resize(before.container, 256 * kMiB);
  EXPECT_NE(refused.status, 0);
  // Both streams are searched, so the code may be printed on either.
  EXPECT_NE((refused.err + refused.out).find("-69605"), std::string::npos) << refused.err << refused.out;
  // Refused before anything moved: same size, still writable, data intact.
  EXPECT_EQ(extentOf((dir / "mnt").string()).size, after.size);
  writeFile(dir / "mnt" / "after.bin", kMiB, 6);
  EXPECT_EQ(sha256File(dir / "mnt" / "fill.bin"), hash);
}

TEST_F(DiskImageToolsTest, NewImageLimitedBeforeItsFirstMountKeepsNoBandPastTheLimit) {
  const auto image = create("fresh", "pass-word", "1g");
  const auto attached = attach(image, {"-nomount", "-noverify"});
  const auto extent = extentOf(attached.container());
  ASSERT_EQ(resize(extent.container, 256 * kMiB).status, 0);
  ASSERT_EQ(detach(attached.wholeDisk(), true).status, 0);

  // Past the container's end only the last band is left: it holds the
  // partition table's backup copy.
  const std::uint64_t bandSize = kDefaultBandSize;
  // The - 1 gives the container's last byte, not the one after it; otherwise an end exactly on a
  // band border would let one band too many pass. If bands were 8 MiB, the last byte at 257 MiB -
  // 1 would be in band 32, and the disk's last band would be 127.
  const auto lastContainerBand = (kMiB + 256 * kMiB - 1) / bandSize;
  for (const auto band : bandNumbers(image))
    EXPECT_TRUE(band <= lastContainerBand || band == (1024 * kMiB) / bandSize - 1) << "band " << band;

  attachAt(image, "mnt");
  EXPECT_LE(std::filesystem::space(dir / "mnt").capacity, 256 * kMiB);
  writeFile(dir / "mnt" / "works.bin", 10 * kMiB, 7);
}

TEST_F(DiskImageToolsTest, ReadOnlyCheckPassesOnASoundVolume) {
  const auto image = create("checked");
  const auto attached = attachAt(image, "mnt");
  writeFile(dir / "mnt" / "data.bin", 8 * kMiB, 8);
  // The volume is still mounted and has just been written to, so the check has to cope with a file
  // system in use.
  const auto check = runTool("fsck_apfs", {"-n", "-l", attached.container()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(runTool("tmutil", {"addexclusion", (dir / "mnt").string()}).status, 0);
}

namespace {

// Where the file system's last chunk ends on its device, as btrfs reports it.
std::uint64_t lastChunkEnd(const std::filesystem::path& mountPoint) {
  const auto result = runCommand(systemTool("btrfs"), {"inspect-internal", "min-dev-size", mountPoint.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  // strtoull takes the leading digits and ignores the text after them. Output that does not start
  // with a number gives 0.
  return std::strtoull(result.out.c_str(), nullptr, 10);
}

bool mountedReadOnly(const std::filesystem::path& mountPoint) {
  for (const auto& mount : kavri::MountInfo::read())
    if (mount.mountPoint == mountPoint.string()) return mount.readOnly();
  // A volume that is not mounted counts as read-only, so the caller's EXPECT_FALSE also fails when
  // the mount has gone.
  return true;
}

}  // namespace

TEST_F(DiskImageToolsTest, ShrinkWithDataGoesAsFarAsTheDataAllowsAndNoFurther) {
  const auto image = create("data", "pass-word", "2g");
  attachAt(image, "mnt");
  const auto container = extentOf((dir / "mnt").string()).container;
  writeFile(dir / "mnt" / "data.bin", 300 * kMiB, 31);
  const auto hash = sha256File(dir / "mnt" / "data.bin");

  // Just past the last chunk: nothing has to move, so it fits.
  const auto fits = (lastChunkEnd(dir / "mnt") + 16 * kMiB + kMiB - 1) / kMiB * kMiB;
  // The limit is 16 MiB past the last chunk, rounded up to a whole MiB: an end at 700.5 MiB gives
  // 717 MiB. The container must then have exactly that size.
  const auto shrunk = resize(container, fits);
  ASSERT_EQ(shrunk.status, 0) << shrunk.err;
  const auto after = extentOf((dir / "mnt").string());
  EXPECT_EQ(after.size, fits);
  EXPECT_EQ(sha256File(dir / "mnt" / "data.bin"), hash);

  // Below the data: refused before anything moves.
  const auto refused = resize(container, 200 * kMiB);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("-69605"), std::string::npos) << refused.err;
  EXPECT_EQ(extentOf((dir / "mnt").string()).size, fits);

  // In between, btrfs decides by how its chunks can be moved: either way the
  // volume stays whole and writable, shrunk or as it was.
  const auto tried = resize(container, 600 * kMiB);
  // Either outcome is allowed, so the error code and the unchanged size are asked for on refusal
  // alone. The checks after this branch hold for both.
  if (tried.status != 0) {
    EXPECT_NE(tried.err.find("-69605"), std::string::npos) << tried.err;
    EXPECT_EQ(extentOf((dir / "mnt").string()).size, fits);
  }
  EXPECT_FALSE(mountedReadOnly(dir / "mnt"));
  writeFile(dir / "mnt" / "after.bin", 4 * kMiB, 32);
  EXPECT_EQ(sha256File(dir / "mnt" / "data.bin"), hash);
  // Runs last, so that it judges the file system after all three resizes and the write that
  // followed them.
  EXPECT_EQ(runTool("fsck_apfs", {"-n", "-l", container}).status, 0);
}
