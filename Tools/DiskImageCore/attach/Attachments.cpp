/*
 * Joins the stored attachment records with what the kernel reports about loops, partitions and
 * mounts, read afresh on each call. Both listings hand a predicate to attachmentsWhere, which
 * passes the records it keeps through describe. findRecord goes the other way, from a path or
 * device node to a record, and asks recordedLoopBound only when the match went through a loop
 * number.
 */
#include "DiskImageCore/attach/Attachments.hpp"

#include <filesystem>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/common/ProcessInfo.hpp"

namespace kavri::diskimage {

bool recordedLoopBound(const AttachmentRecord& record) {
  if (!record.loopIndex) return false;
  // A recorded sequence number decides alone; the backing path is then not looked at.
  if (record.loopSequence) return loopSequence(*record.loopIndex) == record.loopSequence;
  // A record from before the binding's number was kept: the path is all it
  // has.
  const auto backing = loopBackingFile(*record.loopIndex);
  return backing && *backing == folderOf(record.id).imageFile().string();
}

namespace {

std::vector<LiveAttachment> attachmentsWhere(bool (*keep)(const AttachmentRecord&)) {
  // One reading of the mount table serves the whole listing.
  const auto mounts = MountInfo::read();
  std::vector<LiveAttachment> out;
  for (const auto& record : listRecords())
    if (keep(record)) out.push_back(describe(record, mounts));
  return out;
}

}  // namespace

bool isLive(const AttachmentRecord& record) {
  // The start time tells the helper from a later process given the same id.
  return processAlive(record.helperPid, record.helperStartTime) && recordedLoopBound(record);
}

LiveAttachment describe(const AttachmentRecord& record, const std::vector<MountInfo::Entry>& mounts) {
  LiveAttachment live;
  live.record = record;
  // -1 stands for no loop. Records from attachmentsWhere have one, since both predicates demand
  // it.
  live.loopIndex = record.loopIndex.value_or(-1);
  for (auto& partition : imagePartitions(live.loopIndex)) {
    LivePartition entry{partition, {}};
    // Root "/" leaves out bind mounts of a subfolder.
    for (const auto& mount : mounts)
      if (mount.source == entry.node() && mount.root == "/") entry.mountPoints.push_back(mount.mountPoint);
    live.partitions.push_back(std::move(entry));
  }
  return live;
}

std::vector<LiveAttachment> liveAttachments() { return attachmentsWhere(isLive); }

std::vector<LiveAttachment> listedAttachments() { return attachmentsWhere(recordedLoopBound); }

std::optional<AttachmentRecord> findRecord(const std::string& target) {
  const auto records = listRecords();
  std::optional<int> index;
  if (target.rfind("/dev/", 0) == 0) {
    index = loopIndexOf(target.substr(5));
  } else {
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(target, error);
    const auto path = error ? target : resolved.string();
    // An image path wins over a mount point. With several mounts on one path, the last entry in
    // the table decides.
    for (const auto& record : records)
      if (record.imagePath == path) return record;
    for (const auto& mount : MountInfo::read())
      if (mount.mountPoint == path && mount.source.rfind("/dev/", 0) == 0) index = loopIndexOf(mount.source.substr(5));
  }
  if (!index) return std::nullopt;
  // A loop that reads no file now still yields its stale record.
  for (const auto& record : records)
    if (record.loopIndex == index) {
      // A loop number bound again since (to another image, or by another
      // user) does not name this record.
      if (!loopBackingFile(*index) || recordedLoopBound(record)) return record;
    }
  return std::nullopt;
}

}  // namespace kavri::diskimage
