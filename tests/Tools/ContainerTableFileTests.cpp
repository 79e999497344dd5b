// The container's entry resized in the image's own table, through the image's
// path (the desktop user's route) or through a descriptor on a disk that
// holds the whole image (the administrator's loop device): both copies of the
// table follow, its start and names stay, and fdisk reads what was written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "DiskImageCore/common/Command.hpp"
#include "DiskImageCore/bundle/ContainerTableFile.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/bundle/GptOnDisk.hpp"
#include "DiskImageCore/bundle/ImageLayout.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "Tools/ToolTestSupport.hpp"

namespace kavri::diskimage {
namespace {

// 32768 sectors of 4096 bytes.
constexpr std::uint64_t kDisk = 128 * kMiB;

enum class Through { path, descriptor };

class ContainerEntry : public ::testing::Test {
 protected:
  // Besides running before each test, this is called again inside a test to start over. O_TRUNC
  // and the ftruncate after it make that work: the old contents are dropped and the file grows
  // back as zeros before the table is written.
  void SetUp() override {
    image_ = dir_ / "disk.img";
    UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kDisk)), 0);
    writeContainerTable(image_, kDisk);
  }
  // An ASSERT that fails here leaves only this helper, not the calling test, which then goes on
  // and fails on the size it reads back.
  void resize(Through through, std::uint64_t bytes) {
    if (through == Through::path) return resizeContainerEntry(image_, kDisk, bytes);
    UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    resizeContainerEntry(fd.get(), "disk", kDisk, bytes);
  }
  gpt::Table table() {
    UniqueFd fd(::open(image_.c_str(), O_RDONLY | O_CLOEXEC));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. With no table read, the caller gets an empty one and stops at its
    // check for one partition.
    auto read = readGptFrom(fd.get(), kDisk);
    EXPECT_TRUE(read);
    return read.value_or(gpt::Table{});
  }
  // The table as the backup copy alone gives it: the primary area zeroed.
  gpt::Table backupTable() {
    // This damages the image for good: the primary area stays zeroed after the call. Anything that
    // needs the primary copy has to be read before it.
    const std::vector<std::uint8_t> zeros(gpt::kPrimaryBytes);
    UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::pwrite(fd.get(), zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    auto read = readGptFrom(fd.get(), kDisk);
    EXPECT_TRUE(read);
    return read.value_or(gpt::Table{});
  }
  test::TempDir dir_;
  std::filesystem::path image_;
};

TEST_F(ContainerEntry, TakesTheNewSizeInBothCopiesKeepingItsStartAndNames) {
  struct Case {
    const char* what;
    Through through;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"shrunk through the path", Through::path, 64 * kMiB},
      {"shrunk through a descriptor", Through::descriptor, 64 * kMiB},
      {"shrunk to one MiB", Through::descriptor, kMiB},
      {"grown back to the whole disk", Through::descriptor, kDisk - 2 * kTableReserve},
  };
  for (const auto& c : cases) {
    // The previous case left the primary area zeroed through backupTable(), so each case needs a
    // fresh image and table.
    SetUp();
    const auto before = table();
    ASSERT_EQ(before.partitions.size(), 1u) << c.what;
    resize(c.through, c.bytes);
    const auto range = readContainerRange(image_, kDisk);
    ASSERT_TRUE(range) << c.what;
    EXPECT_EQ(range->offset, kTableReserve) << c.what;
    EXPECT_EQ(range->size, c.bytes) << c.what;
    // A braced list is evaluated from left to right, so table() reads the image while its primary
    // copy is still there and backupTable() erases it afterwards. Swapped, both reads would come
    // from the backup and a stale primary would go unnoticed.
    for (const auto& after : {table(), backupTable()}) {
      ASSERT_EQ(after.partitions.size(), 1u) << c.what;
      EXPECT_EQ(after.disk, before.disk) << c.what;
      EXPECT_EQ(after.partitions[0].unique, before.partitions[0].unique) << c.what;
      EXPECT_EQ(after.partitions[0].type, before.partitions[0].type) << c.what;
      EXPECT_EQ(after.partitions[0].firstSector, before.partitions[0].firstSector) << c.what;
      EXPECT_EQ(after.partitions[0].sizeBytes(), c.bytes) << c.what;
    }
  }
}

TEST_F(ContainerEntry, FdiskReadsTheResizedTableWithoutComplaint) {
  resize(Through::descriptor, 64 * kMiB);
  const auto listed = runCommand(systemTool("fdisk"), {"-b", "4096", "-l", image_.string()});
  ASSERT_TRUE(listed.ok()) << listed.message();
  // 64 MiB is 16384 sectors of 4096 bytes; starting at 256, the last one is 256 + 16384 - 1 =
  // 16639.
  EXPECT_THAT(listed.out, ::testing::ContainsRegex("disk\\.img1 +256 +16639 +16384 +64M Linux filesystem"));
  EXPECT_EQ(listed.err.find("corrupt"), std::string::npos) << listed.err;
  EXPECT_EQ(listed.out.find("corrupt"), std::string::npos) << listed.out;
}

TEST_F(ContainerEntry, AnImageWithoutATableIsRefusedUnchanged) {
  {
    // All zeros again.
    UniqueFd fd(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
    // Cutting the file to nothing first discards the table SetUp wrote; the second call restores
    // the length, and the new range reads as zeros.
    ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kDisk)), 0);
  }
  for (const auto through : {Through::path, Through::descriptor}) {
    try {
      resize(through, 64 * kMiB);
      ADD_FAILURE() << "resized an image without a table";
    } catch (const DiskImageError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::invalidImage);
    }
    // Still no range to read, so the refused resize did not leave a table behind. The next route
    // therefore starts from an image without one too.
    EXPECT_FALSE(readContainerRange(image_, kDisk));
  }
}

}  // namespace
}  // namespace kavri::diskimage
