// What the user-route tests count as a loop of their own: one over an image
// their helpers serve, never one that someone else sets up meanwhile, even
// over a file that shows a name alike; and a loop over their image always,
// also once its helper has gone and its file shows only as "/image".
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "DiskImageCore/service/UdisksClient.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using kavri::UniqueFd;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFileBytes = 8 << 20;

using UdisksRouteOwnLoops = UserToolsTest;

// Root's loops, let go when the test ends however it ends.
class RootLoops {
 public:
  ~RootLoops() {
    for (const auto& device : devices_) runCommand(systemTool("losetup"), {"-d", device});
  }

  std::string over(const std::filesystem::path& file) {
    const auto taken = runCommand(systemTool("losetup"), {"--find", "--show", file.string()});
    EXPECT_EQ(taken.status, 0) << taken.err;
    const auto device = taken.out.substr(0, taken.out.find('\n'));
    if (!device.empty()) devices_.push_back(device);
    return device;
  }

 private:
  std::vector<std::string> devices_;
};

void makeFile(const std::filesystem::path& path) {
  std::ofstream(path).close();
  std::filesystem::resize_file(path, kFileBytes);
}

// The helper's file system of the test, in the folder.
std::optional<kavri::MountInfo::Entry> helperMountIn(const std::filesystem::path& folder) {
  for (const auto& mount : kavri::MountInfo::read())
    if (mount.fsType == "fuse.kavri-diskimage" && mount.mountPoint.rfind(folder.string() + "/", 0) == 0) return mount;
  return std::nullopt;
}

TEST_F(UdisksRouteOwnLoops, OnlyLoopsOverTheTestsImagesCountAndOneLeftWhoseHelperWentStillDoes) {
  const auto bundle = create("own", "KVROWN");
  ASSERT_FALSE(HasFailure());
  const std::filesystem::path scratch = std::getenv("KAVRI_SCRATCH_DIR");
  const auto drive = attach(owner_, bundle, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(ownLoops(), std::set<std::string>{drive.device});

  // Meanwhile, root sets up a loop over a file beside the test's bundle, and
  // one over a file that shows as "/image" (its file system no longer
  // mounted anywhere); the other user, through the disk service, one over a
  // file of theirs named as the helper names its image.
  RootLoops root;
  makeFile(folder_ / "beside.img");
  const auto beside = root.over(folder_ / "beside.img");
  const auto gone = folder_ / "gone";
  std::filesystem::create_directories(gone);
  ASSERT_EQ(::mount("kavri-gone", gone.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700"), 0)
      << std::strerror(errno);
  makeFile(gone / "image");
  const auto alike = root.over(gone / "image");
  ASSERT_EQ(::umount2(gone.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_EQ(backingFileOf(alike), "/image");
  const auto theirFolder = folder_.parent_path() / (folder_.filename().string() + "-other");
  std::filesystem::create_directories(theirFolder);
  ASSERT_EQ(::chown(theirFolder.c_str(), other_.uid, other_.gid), 0);
  const auto theirs = runAs(other_, [file = theirFolder / "image"] {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kFileBytes)) != 0) throw std::runtime_error("image");
    UdisksClient udisks;
    const auto block = udisks.loopSetup(fd.get(), {0, kFileBytes, false});
    return block + "\n" + udisks.deviceOf(block);
  });
  ASSERT_TRUE(theirs.ok) << theirs.errorName << ": " << theirs.text;
  const auto theirBlock = theirs.text.substr(0, theirs.text.find('\n'));
  const auto theirLoop = theirs.text.substr(theirs.text.find('\n') + 1);
  EXPECT_EQ(backingFileOf(theirLoop).rfind(scratch.string() + "/", 0), 0u) << backingFileOf(theirLoop);

  EXPECT_EQ(ownLoops(), std::set<std::string>{drive.device}) << "counted: " << loopsLeft();

  // The helper goes from under its loop, and its mount with it: the loop
  // still reads the test's image, though its file shows only as "/image".
  const auto served = helperMountIn(scratch);
  ASSERT_TRUE(served);
  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(listing[0].helperPid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !processRuns(listing[0].helperPid); }, 60s));
  ASSERT_EQ(::umount2(served->mountPoint.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_EQ(backingFileOf(drive.device), "/image");
  EXPECT_EQ(ownLoops(), std::set<std::string>{drive.device}) << "counted: " << loopsLeft();
  EXPECT_EQ(loopsLeft(), drive.device + " (/image)");

  UdisksClient().deleteLoop(theirBlock);
  EXPECT_TRUE(eventually([&] { return backingFileOf(theirLoop).empty(); }, 60s));
  EXPECT_FALSE(beside.empty());
}

}  // namespace
