// udev re-reads the partition table of a disk that someone closes after
// opening it for writing, unless the disk is locked (systemd's block-device
// locking). The re-read takes away the partitions the tools add, and a
// kernel without a GPT reader brings none back. Here a rescanner does what
// udevd does, as often as it can, while a drive attaches and mounts.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Tools/integration/ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;

namespace {

using PartitionRescan = DiskImageToolsTest;

// Whether the loop reads the very file its path names here: another
// namespace's loop may print a path of the same form, and is not ours to
// rescan or count.
bool readsFileHere(int loop, const std::string& backing) {
  struct stat file {};
  loop_info64 info{};
  return ::stat(backing.c_str(), &file) == 0 && ::ioctl(loop, LOOP_GET_STATUS64, &info) == 0 &&
         info.lo_device == file.st_dev && info.lo_inode == file.st_ino;
}

// Re-reads, as udevd does, the table of every loop of a helper's image that
// has a partition; counts the re-reads that went through.
void rescanHelperLoops(std::atomic<int>& rescans) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0 || !std::filesystem::exists(entry.path() / (name + "p1"), error)) continue;
    auto backing = readText(entry.path() / "loop/backing_file");
    if (!backing.empty() && backing.back() == '\n') backing.pop_back();
    if (backing.find("/kavri/diskimages/") == std::string::npos) continue;
    const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (readsFileHere(fd, backing) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::ioctl(fd, BLKRRPART, 0) == 0)
      ++rescans;
    ::close(fd);
  }
}

TEST_F(PartitionRescan, NoRescanTakesAnAttachingDrivesPartitionBeforeItIsMounted) {
  const auto image = create("rescanned");
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> attaching{true};
  std::atomic<int> rescans{0};
  std::thread rescanner([&] {
    while (attaching) rescanHelperLoops(rescans);
  });
  const auto attached = attachAt(image, "mnt");
  attaching = false;
  rescanner.join();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(rescans, 0) << "a rescan went through while the drive attached";
  EXPECT_TRUE(mountedAt(dir / "mnt"));
  const auto detached = detach(attached.wholeDisk());
  EXPECT_EQ(detached.status, 0) << detached.err;
}

}  // namespace
