// The mount table as the volume watcher follows it: each mount's id (the
// first field of /proc/self/mountinfo, unique while the mount exists) and its
// mount point. The id plays the part of a disk's name: a mount's source
// cannot, since many mounts share one ("tmpfs", "cgroup"). Pure, so the rules
// for what counts as gone are tested with tables.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::MountIdTable {

struct Mount {
  long id = 0;
  std::string mountPoint;  // the kernel's octal escapes decoded
  bool operator==(const Mount&) const = default;
};

// Lines that do not parse are skipped.
std::vector<Mount> parse(std::string_view mountinfo);

// Brings `recorded` (mount id to mount point) up to the table `now` and
// answers, in id order, the mount points that went away: a recorded mount
// that is gone, and the old mount point of one that moved. New mounts are
// recorded without a report.
std::vector<std::string> update(std::map<long, std::string>& recorded, const std::vector<Mount>& now);

}  // namespace kavri::MountIdTable
