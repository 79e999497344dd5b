// A desktop user's new drive is limited before its first use: the disk
// service can't resize a btrfs for a user, so the tool makes the empty file
// system again on a smaller loop. One that holds a file is refused, and the
// image is found again by its path, whichever loop it now has.
#include <fstream>

#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;

namespace {

using UdisksRouteLimit = UserToolsTest;

constexpr std::uint64_t kLimit = 150ull * 1048576;

std::uint64_t loopBytes(const std::string& device) {
  std::ifstream in("/sys/class/block/" + std::filesystem::path(device).filename().string() + "/size");
  std::uint64_t sectors = 0;
  in >> sectors;
  return sectors * 512;
}

TEST_F(UdisksRouteLimit, ANewDriveIsLimitedOnAnotherLoopAndOneHoldingAFileIsRefused) {
  const auto bundle = create("limit", "KVRLIMIT");
  ASSERT_FALSE(HasFailure());

  // A loop of root's takes the lowest free number while the drive is set up
  // and lets it go before the limit: the drive's new loop then takes it, as
  // another program's loop coming and going would make it.
  const auto spare = folder_ / "spare.img";
  std::ofstream(spare).close();
  std::filesystem::resize_file(spare, 1048576);
  const auto taken = runCommand(systemTool("losetup"), {"--find", "--show", spare.string()});
  ASSERT_EQ(taken.status, 0) << taken.err;
  const std::string spareLoop = taken.out.substr(0, taken.out.find('\n'));
  const auto fresh = attach(owner_, bundle, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(runCommand(systemTool("losetup"), {"-d", spareLoop}).status, 0);

  const auto limited = tool(owner_, {"diskutil", "apfs", "resizeContainer", fresh.device, std::to_string(kLimit) + "B"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  // Named by its path, as the app's limit step names it, the image goes
  // whichever loop it has now.
  ASSERT_EQ(detach(owner_, bundle.string(), true).status, 0);
  EXPECT_TRUE(info(owner_).empty());

  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(loopBytes(drive.device), kLimit);
  ASSERT_TRUE(writeAs(owner_, drive.mountPoint / "kept", "kept", true).ok);
  ASSERT_EQ(detach(owner_, drive.device).status, 0);

  const auto used = attach(owner_, bundle, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  const auto refused = tool(owner_, {"diskutil", "apfs", "resizeContainer", used.device, std::to_string(kLimit / 2) + "B"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("holds files"), std::string::npos) << refused.err;
  ASSERT_EQ(detach(owner_, bundle.string(), true).status, 0);
  const auto again = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(loopBytes(again.device), kLimit);
  const auto read = readAs(owner_, again.mountPoint / "kept");
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.text, "kept");
}

// Fault: growing a mounted drive wrote the larger table into the image before
// the file system was asked, which this route always refuses; the next
// attach then had a container larger than its file system, and a second
// grow found nothing left to do. A refused grow leaves the table as it was.
TEST_F(UdisksRouteLimit, AMountedDriveThatCannotGrowKeepsItsContainerSize) {
  const auto bundle = create("grow", "KVRGROW");
  ASSERT_FALSE(HasFailure());
  const auto fresh = attach(owner_, bundle, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(tool(owner_, {"diskutil", "apfs", "resizeContainer", fresh.device, std::to_string(kLimit) + "B"}).status, 0);
  ASSERT_EQ(detach(owner_, bundle.string(), true).status, 0);

  const auto mounted = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const std::string larger = std::to_string(kLimit + 16 * 1048576) + "B";
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto grown = tool(owner_, {"diskutil", "apfs", "resizeContainer", mounted.device, larger});
    EXPECT_NE(grown.status, 0) << "attempt " << attempt;
  }
  ASSERT_EQ(detach(owner_, mounted.device).status, 0);
  const auto again = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(loopBytes(again.device), kLimit);
}

}  // namespace
