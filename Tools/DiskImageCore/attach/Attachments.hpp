// The attached images as they really are: each record checked against the
// kernel (the helper runs, the loop device reads from the helper's file) and
// completed with the loop's partitions and their mounts. A record whose
// helper died or whose loop went away is stale and never shows as attached.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DiskImageCore/attach/AttachmentRecord.hpp"
#include "DiskImageCore/service/BlockDevices.hpp"
#include "FenwardenCore/MountInfo.hpp"

namespace kavri::diskimage {

struct LivePartition {
  PartitionInfo info;
  std::vector<std::string> mountPoints;
  std::string node() const { return deviceNode(info.name); }
};

struct LiveAttachment {
  AttachmentRecord record;
  int loopIndex = -1;
  std::vector<LivePartition> partitions;

  std::string wholeDisk() const { return loopName(loopIndex); }
  // The container: the one partition of the image's table.
  const LivePartition* container() const { return partitions.empty() ? nullptr : &partitions.front(); }
};

// Whether the loop the record names is still the binding the attach made,
// whatever path it prints now.
bool recordedLoopBound(const AttachmentRecord& record);
bool isLive(const AttachmentRecord& record);
// Fills in partitions and mounts; requires a live record.
LiveAttachment describe(const AttachmentRecord& record, const std::vector<MountInfo::Entry>& mounts);
std::vector<LiveAttachment> liveAttachments();
// The live ones and those whose helper has gone while their loop still
// reads the image (a detach could not yet free it): what a listing shows,
// so that nobody takes such a drive for ejected.
std::vector<LiveAttachment> listedAttachments();

// Records, live or not, that a detach target names: a device node of the
// image's loop device or partition, a mount path, or the image's path.
std::optional<AttachmentRecord> findRecord(const std::string& target);

}  // namespace kavri::diskimage
