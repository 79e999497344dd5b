// The read-ahead of a drive's file system on the desktop user's route: our
// udev rule widens it as the administrator's route does at mount, and leaves
// every other btrfs of the machine as the kernel made it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DiskImageCore/routes/DriveReadAhead.hpp"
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

// The user's own btrfs in a file, looped and mounted through the disk
// service as a drive is, so that it meets the same device events; unmounted
// and freed again when it goes.
class UsersOwnBtrfs {
 public:
  UsersOwnBtrfs(const User& user, const std::filesystem::path& image) : user_(user) {
    std::filesystem::create_directories(image.parent_path());
    { std::ofstream(image).close(); }
    std::filesystem::resize_file(image, 256 << 20);
    const auto made = runCommand(systemTool("mkfs.btrfs"), {"-q", image.string()});
    if (!made.ok()) throw std::runtime_error("mkfs.btrfs: " + made.message());
    if (::chown(image.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown: " + std::string(std::strerror(errno)));
    const auto looped = udisksctl({"loop-setup", "--no-user-interaction", "-f", image.string()});
    const auto at = looped.find("/dev/loop");
    if (at == std::string::npos) throw std::runtime_error("loop-setup: " + looped);
    device_ = looped.substr(at, looped.find_first_not_of("/devlop0123456789", at) - at);
    const auto mounted = udisksctl({"mount", "--no-user-interaction", "-b", device_});
    if (mounted.find(" at ") == std::string::npos) throw std::runtime_error("mount: " + mounted);
  }
  ~UsersOwnBtrfs() {
    if (device_.empty()) return;
    udisksctl({"unmount", "--no-user-interaction", "-b", device_});
    udisksctl({"loop-delete", "--no-user-interaction", "-b", device_});
  }
  UsersOwnBtrfs(const UsersOwnBtrfs&) = delete;
  UsersOwnBtrfs& operator=(const UsersOwnBtrfs&) = delete;
  std::string name() const { return std::filesystem::path(device_).filename().string(); }

 private:
  std::string udisksctl(const std::vector<std::string>& arguments) const {
    const auto outcome = runAs(user_, [&] {
      const auto result = runCommand(systemTool("udisksctl"), arguments);
      return result.out + result.err;
    });
    return outcome.text;
  }

  User user_;
  std::string device_;
};

TEST_F(UdisksRouteReadAhead, TheDrivesFileSystemReadsAheadAsFarAsTheAdministratorsAndNoOtherBtrfsDoes) {
  const auto bundle = create("far", "KVRFAR");
  ASSERT_FALSE(HasFailure());
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  // Beside it, the user's own btrfs, in a file named almost as the helper's
  // image is.
  std::optional<UsersOwnBtrfs> plain;
  ASSERT_NO_THROW(plain.emplace(owner_, folder_ / "kavri/diskimages/plain/server/image.plain"));
  const auto settled = settleDeviceEvents();
  ASSERT_EQ(settled.status, 0) << settled.message();

  EXPECT_EQ(fileSystemReadAhead(std::filesystem::path(drive.device).filename().string()), kDriveReadAheadKiB);
  const auto plainReadAhead = fileSystemReadAhead(plain->name());
  EXPECT_FALSE(plainReadAhead.empty()) << "no btrfs found on " << plain->name();
  EXPECT_NE(plainReadAhead, kDriveReadAheadKiB);

  const auto detached = detach(owner_, drive.device);
  EXPECT_EQ(detached.status, 0) << detached.err;
}

}  // namespace
