// The check of an unmounted container, and the helper's read-only file of
// the container's bytes that a desktop user's check reads instead of the
// loop device.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/service/BlockDevices.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
namespace contract = kavri::ToolContract;

namespace {

// 4 << 20 is 4194304 bytes (4 MiB), read from the start of each path.
constexpr std::size_t kCompared = 4 << 20;

// Empty stands for failure: a failed open, or a read that gives fewer than kCompared bytes, as
// from a shorter file.
std::vector<std::uint8_t> firstBytes(const std::filesystem::path& path) {
  std::vector<std::uint8_t> out(kCompared);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) out.clear();
  if (fd >= 0) ::close(fd);
  return out;
}

// Gives 0 when the open succeeds, else its errno, taken before another call can change it.
int openError(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  return errno;
}

}  // namespace

TEST_F(DiskImageToolsTest, AnUnmountedContainerIsCheckedAndItsFileShowsOnlyItsBytesReadOnly) {
  const auto image = create("unmounted");
  auto attached = attachAt(image, "mnt");
  writeFile(dir / "mnt" / "data.bin", 8 << 20, 9);
  ASSERT_EQ(detach(attached.container()).status, 0);
  // Attached again without mounting, so no mounted file system changes the container while its
  // bytes are compared.
  attached = attach(image, {"-nomount"});

  const auto record = findRecord(attached.container());
  ASSERT_TRUE(record);
  const auto view = folderOf(record->id).containerFile();
  const auto container = deviceName(attached.container());
  ASSERT_TRUE(container);
  EXPECT_EQ(std::filesystem::file_size(view), deviceSize(*container).value_or(0));
  const auto viewed = firstBytes(view);
  // Two failed reads would both be empty and compare equal, so an empty result ends the test
  // first.
  ASSERT_FALSE(viewed.empty());
  EXPECT_EQ(viewed, firstBytes(attached.container()));
  // EROFS comes from a read-only file system; permission bits would give EACCES instead, and root
  // passes those.
  EXPECT_EQ(openError(view, O_RDWR), EROFS);
  EXPECT_EQ(openError(view, O_WRONLY), EROFS);
  // Truncating by path needs no open descriptor, so the refused opens above don't cover it.
  EXPECT_EQ(::truncate(view.c_str(), 0), -1);

  // The undamaged container must pass first, so that the later status can be put down to the
  // damage.
  const auto sound = runTool("fsck_apfs", {"-n", attached.container()});
  EXPECT_EQ(sound.status, contract::status::success) << sound.out << sound.err;

  ASSERT_GT(damageRootTree(attached.container()), 0);
  const auto damaged = runTool("fsck_apfs", {"-n", attached.container()});
  EXPECT_EQ(damaged.status, contract::status::damaged) << damaged.out << damaged.err;
  // The damage is in the container file as well: it is the same bytes.
  EXPECT_EQ(firstBytes(view), firstBytes(attached.container()));
}
