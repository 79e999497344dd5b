// The read-ahead of a drive's file system on the desktop user's route: our
// udev rule widens it as the administrator's route does at mount, and leaves
// every other btrfs of the machine as the kernel made it.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "DiskImageCore/DriveReadAhead.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;

namespace {

using UdisksRouteReadAhead = UserToolsTest;

// The read-ahead of the btrfs that lies on the block device ("loop3",
// "loop3p1"), or "" when none does.
std::string fileSystemReadAhead(const std::string& device) {
  std::error_code error;
  for (const auto& fileSystem : std::filesystem::directory_iterator("/sys/fs/btrfs", error)) {
    std::error_code missing;
    if (!std::filesystem::exists(fileSystem.path() / "devices" / device, missing)) continue;
    std::ifstream in(fileSystem.path() / "bdi" / "read_ahead_kb");
    std::string value;
    std::getline(in, value);
    return value;
  }
  return "";
}

// Until every device event so far has been handled, our rule's programs
// included.
void settle() {
  const auto settled = runCommand(systemTool("udevadm"), {"settle", "--timeout=300"});
  ASSERT_EQ(settled.status, 0) << settled.message();
}

// A btrfs on a loop that root sets up over a file of the test's, unmounted
// and freed again when it goes.
class PlainLoop {
 public:
  PlainLoop(const std::filesystem::path& image, const std::filesystem::path& mountPoint) : mountPoint_(mountPoint) {
    std::filesystem::create_directories(image.parent_path());
    std::filesystem::create_directories(mountPoint);
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 256 << 20);
    const auto made = runCommand(systemTool("mkfs.btrfs"), {"-q", image.string()});
    if (!made.ok()) throw std::runtime_error("mkfs.btrfs: " + made.message());
    const auto loop = runCommand(systemTool("losetup"), {"--find", "--show", image.string()});
    if (!loop.ok()) throw std::runtime_error("losetup: " + loop.message());
    device_ = loop.out.substr(0, loop.out.find('\n'));
    if (::mount(device_.c_str(), mountPoint.c_str(), "btrfs", 0, nullptr) != 0)
      throw std::runtime_error("mount " + device_ + ": " + std::strerror(errno));
    mounted_ = true;
  }
  ~PlainLoop() {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (!device_.empty()) runCommand(systemTool("losetup"), {"-d", device_});
  }
  PlainLoop(const PlainLoop&) = delete;
  PlainLoop& operator=(const PlainLoop&) = delete;
  std::string name() const { return std::filesystem::path(device_).filename().string(); }

 private:
  std::filesystem::path mountPoint_;
  std::string device_;
  bool mounted_ = false;
};

TEST_F(UdisksRouteReadAhead, TheDrivesFileSystemReadsAheadAsFarAsTheAdministratorsAndNoOtherBtrfsDoes) {
  const auto bundle = create("far", "KVRFAR");
  ASSERT_FALSE(HasFailure());
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  // Beside it, a btrfs whose loop reads a file named almost as the
  // helper's image is.
  std::optional<PlainLoop> plain;
  ASSERT_NO_THROW(plain.emplace(folder_ / "kavri/diskimages/plain/server/image.plain", folder_ / "plain-mount"));
  settle();
  ASSERT_FALSE(HasFailure());

  EXPECT_EQ(fileSystemReadAhead(std::filesystem::path(drive.device).filename().string()), kDriveReadAheadKiB);
  const auto plainReadAhead = fileSystemReadAhead(plain->name());
  EXPECT_FALSE(plainReadAhead.empty()) << "no btrfs found on " << plain->name();
  EXPECT_NE(plainReadAhead, kDriveReadAheadKiB);

  const auto detached = detach(owner_, drive.device);
  EXPECT_EQ(detached.status, 0) << detached.err;
}

}  // namespace
