// The per-image lock files: gone once the image is, and never two holders
// of one image's lock when a file goes while another tool waits on it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

// Whether /proc/locks shows a lock request of this process waiting on the
// file.
bool waiterBlockedOn(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return false;
  const auto inode = ":" + std::to_string(status.st_ino) + " ";
  const auto pid = " " + std::to_string(::getpid()) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("->") != std::string::npos && line.find(pid) != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

}  // namespace

TEST_F(DiskImageToolsTest, AnImagesLockFileGoesWhenTheImageIsDetached) {
  const auto image = create("lockfile");
  const auto lockFile = lockFileOf(std::filesystem::weakly_canonical(image).string());
  EXPECT_FALSE(std::filesystem::exists(lockFile));
  const auto attached = attachAt(image, "mnt");
  ASSERT_EQ(detach(attached.container()).status, 0);
  EXPECT_FALSE(std::filesystem::exists(lockFile));
  // Refused attaches leave none either.
  runTool("hdiutil", {"attach", "-stdinpass", "-plist", image.string()}, std::string("wrong"));
  EXPECT_FALSE(std::filesystem::exists(lockFile));
}

TEST_F(DiskImageToolsTest, AWaiterOnARemovedLockFileTakesTheNewOne) {
  // A path no record names: its lock file goes whenever its lock is released.
  const auto imagePath = (dir / "no-image.sparsebundle").string();
  std::optional<ImageLock> first = ImageLock::acquire(imagePath);
  std::atomic<bool> taken{false}, release{false};
  std::thread waiter([&] {
    const auto second = ImageLock::acquire(imagePath);
    taken = true;
    while (!release) std::this_thread::sleep_for(10ms);
  });
  const bool blocked = eventually([&] { return waiterBlockedOn(lockFileOf(imagePath)); });
  first.reset();
  EXPECT_TRUE(eventually([&] { return taken.load(); }));
  // Were the waiter's lock on the removed file, this would be a second holder.
  EXPECT_FALSE(ImageLock::tryAcquire(imagePath));
  release = true;
  waiter.join();
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(std::filesystem::exists(lockFileOf(imagePath)));
}
