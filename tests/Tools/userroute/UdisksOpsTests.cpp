// The disk tools' steps through the disk service, as a scratch user: the
// container table written in the image, a loop over its range, a file
// system, a busy unmount refused, a forced one done, the loop deleted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "DiskImageCore/service/BlockDevices.hpp"
#include "DiskImageCore/bundle/ContainerTableFile.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/bundle/SpaceReport.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/RouteSupport.hpp"

namespace kavri::diskimage {
namespace {

using test::Outcome;
using test::runAs;

constexpr std::uint64_t kDisk = 200 * 1048576ull;

TEST(UdisksOps, TheUserAttachesFormatsMountsAndDetachesTheContainerOfTheirImage) {
  if (const char* why = test::routeMissing()) GTEST_SKIP() << why;
  const auto owner = test::userNamed("KAVRI_SCRATCH_USER");
  ASSERT_TRUE(owner);
  const auto folder = std::filesystem::path(std::getenv("KAVRI_SCRATCH_DIR")) / "ops";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), owner->uid, owner->gid), 0);
  const auto image = folder / "image";

  const auto cycle = runAs(*owner, [image] {
    auto& ops = serviceOps();
    {
      UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kDisk)) != 0) throw std::runtime_error("image");
    }
    writeContainerTable(image, kDisk);
    const auto range = readContainerRange(image, kDisk);
    if (!range || range->offset != 1048576 || range->size != kDisk - 2 * 1048576)
      throw std::runtime_error("the container's range is wrong");
    const int index = ops.attachLoop(image, false);
    const auto device = deviceNode(loopName(index));
    // The loop is the container itself: it starts past the table.
    const auto partitions = imagePartitions(index);
    if (partitions.size() != 1 || partitions[0].start != range->offset || partitions[0].size != range->size)
      throw std::runtime_error("the loop does not cover the container");
    if (!ops.picksMountPoints()) throw std::runtime_error("the service does not pick mount points");
    ops.makeFileSystem(device, "KVROPS");
    const auto where = ops.mount(device, std::nullopt, false);
    if (spaceNeededAt(where) == 0) throw std::runtime_error("no space report");
    {
      // A file held open keeps the mount busy for a plain unmount.
      UniqueFd held(::open((where / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (!held || ::write(held.get(), "x", 1) != 1) throw std::runtime_error("write");
      if (ops.unmount(where, false) != PrivilegedOps::Unmount::busy) throw std::runtime_error("not busy");
      // Still mounted, the loop still clears itself once its file system
      // goes some other way.
      std::ifstream autoclear("/sys/block/" + loopName(index) + "/loop/autoclear");
      std::string flag;
      if (!std::getline(autoclear, flag) || flag != "1")
        throw std::runtime_error("a refused unmount left the loop no longer clearing itself");
    }
    if (ops.unmount(where, false) != PrivilegedOps::Unmount::done) throw std::runtime_error("not unmounted");
    if (ops.unmount(where, false) != PrivilegedOps::Unmount::notMounted) throw std::runtime_error("unmounted twice");
    // The file written before the unmount is there after a read-only mount.
    const auto again = ops.mount(device, std::nullopt, true);
    struct stat st {};
    if (::stat((again / "held").c_str(), &st) != 0 || st.st_size != 1) throw std::runtime_error("the file is gone");
    if (ops.unmount(again, true) != PrivilegedOps::Unmount::done) throw std::runtime_error("not forced");
    ops.detachLoop(index);
    return device;
  });
  ASSERT_TRUE(cycle.ok) << cycle.errorName << ": " << cycle.text;
  const std::string loopName = cycle.text.substr(std::string("/dev/").size());
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists("/sys/block/" + loopName + "/loop/backing_file", error));
}

}  // namespace
}  // namespace kavri::diskimage
