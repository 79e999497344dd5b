/*
 * Asks a mounted btrfs for its space groups and hands them to spaceNeeded. The ioctl runs twice,
 * first to learn how many groups there are and then to fill a buffer of that size; a failure of
 * either call throws.
 */
#include "DiskImageCore/bundle/SpaceReport.hpp"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/bundle/SpaceNeeded.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

std::uint64_t spaceNeededAt(const std::filesystem::path& mountPoint) {
  UniqueFd folder(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throwSystemError("cannot open " + mountPoint.string(), errno);
  // Asked once for the number of groups, then for the groups themselves.
  btrfs_ioctl_space_args count{};
  // With zero slots the kernel fills in only total_spaces.
  if (::ioctl(folder.get(), BTRFS_IOC_SPACE_INFO, &count) != 0)
    throwSystemError("cannot read the space report of " + mountPoint.string(), errno);
  const std::size_t slots = count.total_spaces;
  std::vector<std::uint8_t> buffer(sizeof(btrfs_ioctl_space_args) + slots * sizeof(btrfs_ioctl_space_info));
  auto* report = reinterpret_cast<btrfs_ioctl_space_args*>(buffer.data());
  report->space_slots = slots;
  if (::ioctl(folder.get(), BTRFS_IOC_SPACE_INFO, report) != 0)
    throwSystemError("cannot read the space report of " + mountPoint.string(), errno);
  std::vector<SpaceGroup> groups;
  // Groups can come or go between the two calls; the smaller number keeps the loop within both the
  // buffer and what the second call reported.
  for (std::size_t i = 0; i < std::min<std::size_t>(slots, report->total_spaces); ++i)
    groups.push_back({report->spaces[i].flags, report->spaces[i].total_bytes, report->spaces[i].used_bytes});
  return spaceNeeded(groups);
}

}  // namespace kavri::diskimage
