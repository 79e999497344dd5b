// Detaching when a volume is in use, and when the helper died under it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

// Compares path text exactly, so callers pass the canonical path; one that still runs through a
// link could match no record and let an EXPECT_FALSE pass for nothing.
bool anyRecordNames(const std::filesystem::path& image) {
  for (const auto& record : listRecords())
    if (record.imagePath == image.string()) return true;
  return false;
}

}  // namespace

TEST_F(DiskImageToolsTest, BusyVolumeRefusesANormalDetachAndTouchesNothing) {
  const auto image = create("busy");
  const auto attached = attachAt(image, "mnt");
  writeAll(dir / "mnt" / "held.txt", "in use");
  // This test process is the holder: its open descriptor keeps the file system in use until the
  // close below.
  const int held = ::open((dir / "mnt" / "held.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);

  const auto normal = detach(attached.container());
  EXPECT_NE(normal.status, 0);
  EXPECT_NE(lowercase(normal.err).find("busy"), std::string::npos) << normal.err;
  EXPECT_TRUE(listed(image));
  EXPECT_TRUE(mountedAt(dir / "mnt"));
  ::close(held);
  // The same detach now succeeds, which shows that the descriptor alone caused the refusal and
  // that the refusal left the attachment usable.
  EXPECT_EQ(detach(attached.container()).status, 0);
  EXPECT_FALSE(anyRecordNames(std::filesystem::canonical(image)));
}

TEST_F(DiskImageToolsTest, ForcedDetachClearsAKilledHelpersImageWithoutHanging) {
  const auto image = create("killed");
  const auto attached = attachAt(image, "mnt");
  writeFile(dir / "mnt" / "before.bin", 1 << 20, 3);
  // Data still in the page cache when the helper dies.
  writeAll(dir / "mnt" / "unsynced.txt", std::string(200000, 'x'));
  // Read before the kill, because a listing made after the helper's death no longer shows the
  // image.
  const auto helper = listed(image)->helperPid;
  ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGKILL), 0);
  // The signal takes effect some time after kill returns, so the test waits until the detach is
  // sure to meet a dead helper.
  ASSERT_TRUE(eventually([&] { return !processRuns(helper); }));

  // A generous guard: the detach takes well under a second when nothing hangs.
  auto detaching = std::async(std::launch::async, [&] { return detach(attached.container(), true); });
  ASSERT_EQ(detaching.wait_for(120s), std::future_status::ready) << "the forced detach hung";
  const auto result = detaching.get();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(mountedAt(dir / "mnt"));
  // Polled, since the kernel may let go of the loop a little after the tool has returned.
  EXPECT_TRUE(eventually([&] { return !loopBound(attached.wholeDisk()); }));
  EXPECT_FALSE(anyRecordNames(std::filesystem::canonical(image)));
  EXPECT_FALSE(listed(image));

  // What had reached the bands is there on the next attach.
  attachAt(image, "mnt");
  EXPECT_EQ(std::filesystem::file_size(dir / "mnt" / "before.bin"), 1u << 20);
}

TEST_F(DiskImageToolsTest, ListingClearsAwayAnImageWhoseHelperDied) {
  const auto image = create("orphan");
  const auto attached = attach(image, {"-nomount"});
  const auto helper = listed(image)->helperPid;
  ASSERT_EQ(::kill(static_cast<pid_t>(helper), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !processRuns(helper); }));
  // No detach runs in this test: this listing does the clearing that the next two checks look for.
  EXPECT_FALSE(listed(image));
  EXPECT_TRUE(eventually([&] { return !loopBound(attached.wholeDisk()); }));
  EXPECT_FALSE(anyRecordNames(std::filesystem::canonical(image)));
}
