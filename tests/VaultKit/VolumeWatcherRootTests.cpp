#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "VaultKit/TestSupport.hpp"
#include "VaultKit/VolumeWatcher.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

// Real tmpfs mounts inside a private tmpfs of the test's own, so a move is
// allowed whatever the propagation of the machine's mounts, and everything
// goes when the test ends, failed or not.
class Mounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    root = dir.path() / "root";
    fs::create_directories(root);
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m"), 0);
    ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_PRIVATE, nullptr), 0);
    rootMounted = true;
  }
  void TearDown() override {
    watcher.stop();
    if (rootMounted) ::umount2(root.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs and, while watching, waits until the watcher has read it:
  // a mount that comes and goes between two readings is never seen.
  fs::path mountTmpfs(const std::string& name) {
    const fs::path p = root / name;
    fs::create_directories(p);
    EXPECT_EQ(::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=1m"), 0) << p;
    if (watching) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        const auto known = watcher.recordedMountPoints();
        if (std::find(known.begin(), known.end(), p.string()) != known.end()) break;
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the watcher never read " << p;
          break;
        }
        std::this_thread::yield();
      }
    }
    return p;
  }
  void start() {
    watcher.start();
    watching = true;
  }
  void stop() {
    watcher.stop();
    watching = false;
  }
  void unmount(const fs::path& p) { EXPECT_EQ(::umount2(p.c_str(), 0), 0) << p; }

  // Waits for the reports so far to reach `n`; then a sentinel mount proves
  // that nothing else was on its way.
  std::vector<std::string> reportsAfterSettling(std::size_t n) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return reports.size() >= n; });
    }
    const fs::path sentinel = mountTmpfs("sentinel");
    unmount(sentinel);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10),
                     [&] { return !reports.empty() && reports.back() == sentinel.string(); });
    EXPECT_FALSE(reports.empty());
    if (!reports.empty() && reports.back() == sentinel.string()) reports.pop_back();
    return std::exchange(reports, {});
  }

  TempDir dir;
  fs::path root;
  bool rootMounted = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> reports;
  bool watching = false;
  // Other tests on this machine mount and unmount too: only this test's own
  // mounts count.
  VolumeWatcher watcher{[this](const std::string& path) {
    if (path.rfind(root.string() + "/", 0) != 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(path);
    changed.notify_all();
  }};
};

}  // namespace

TEST_F(Mounts, AnUnmountIsReportedOnceWithItsPath) {
  start();
  const fs::path a = mountTmpfs("with space");
  unmount(a);
  EXPECT_EQ(reportsAfterSettling(1), std::vector<std::string>{a.string()});
}

TEST_F(Mounts, VolumesMountedBeforeStartAreFollowedToo) {
  const fs::path a = mountTmpfs("early");
  start();
  watcher.start();  // a second start keeps the first watch
  unmount(a);
  EXPECT_EQ(reportsAfterSettling(1), std::vector<std::string>{a.string()});
}

TEST_F(Mounts, AMovedVolumeReportsItsOldPathThenFollowsTheNewOne) {
  const fs::path a = mountTmpfs("before");
  const fs::path b = root / "after";
  fs::create_directories(b);
  start();
  ASSERT_EQ(::mount(a.c_str(), b.c_str(), nullptr, MS_MOVE, nullptr), 0);
  EXPECT_EQ(reportsAfterSettling(1), std::vector<std::string>{a.string()});
  unmount(b);
  EXPECT_EQ(reportsAfterSettling(1), std::vector<std::string>{b.string()});
}

TEST_F(Mounts, AStoppedWatcherReportsNothingAndStartsAfresh) {
  start();
  const fs::path a = mountTmpfs("a");
  stop();
  unmount(a);
  start();
  const fs::path b = mountTmpfs("b");
  unmount(b);
  EXPECT_EQ(reportsAfterSettling(1), std::vector<std::string>{b.string()});
}
