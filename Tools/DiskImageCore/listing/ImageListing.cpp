/*
 * Turns live attachments into the tool's output, as property lists for callers or as plain text
 * for a terminal. Both property lists get their devices from systemEntities, so attach and info
 * describe a drive alike, and ToolListing does the encoding. The two info forms also read each
 * helper's write trouble from the attachment's folder at the time of the call, so a listing shows
 * the record as it stands then.
 */
#include "DiskImageCore/listing/ImageListing.hpp"

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/listing/UncleanMount.hpp"
#include "DiskImageCore/helper/WriteTrouble.hpp"
#include "FenwardenCore/ClockTime.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "FenwardenCore/ToolListing.hpp"

namespace kavri::diskimage {

namespace {

namespace hint = ToolContract::hint;

// Lists the whole disk first, then the partitions in the attachment's order. The whole disk's
// fields are filled in before the loop because emplace_back may move the vector's storage and
// leave that reference dangling.
std::vector<ToolListing::Entity> systemEntities(const LiveAttachment& attachment) {
  std::vector<ToolListing::Entity> entities(1);
  auto& whole = entities.front();
  whole.devEntry = deviceNode(attachment.wholeDisk());
  whole.contentHint = hint::wholeDisk;
  whole.unmappedContentHint = hint::wholeDisk;
  whole.potentiallyMountable = false;
  for (std::size_t i = 0; i < attachment.partitions.size(); ++i) {
    const auto& partition = attachment.partitions[i];
    auto& entity = entities.emplace_back();
    entity.devEntry = partition.node();
    // Position decides the role: the partition at index 0 is announced as the mountable container,
    // and later ones as plain Linux partitions that callers should not expect to mount.
    entity.contentHint = i == 0 ? hint::container : "Linux";
    entity.potentiallyMountable = i == 0;
    entity.volumeKind = "btrfs";
    // One mount point fits in an entity, so the first is taken; the field is left untouched when
    // the partition is not mounted.
    if (!partition.mountPoints.empty()) entity.mountPoint = partition.mountPoints.front();
  }
  return entities;
}

}  // namespace

std::string attachPlist(const LiveAttachment& attachment, bool latestChangesHidden) {
  return ToolListing::encode(ToolListing::Attach{systemEntities(attachment), latestChangesHidden});
}

std::string infoPlist(const std::vector<LiveAttachment>& attachments) {
  ToolListing::Info info;
  for (const auto& attachment : attachments) {
    auto& image = info.images.emplace_back();
    image.imagePath = attachment.record.imagePath;
    image.imageType = "sparse bundle disk image";
    image.helperPid = attachment.record.helperPid;
    image.ownerUid = attachment.record.ownerUid;
    image.diskimages2 = false;
    image.writeable = !attachment.record.readOnly;
    image.entities = systemEntities(attachment);
    // The field stays unset when the helper recorded no trouble. Otherwise it carries the errno
    // both as text and as a number.
    if (const auto trouble = readWriteTrouble(folderOf(attachment.record.id)))
      image.writeTrouble = ToolListing::WriteTrouble{std::string(troubleStateName(*trouble)),
                                                     errnoText(trouble->error), trouble->since, trouble->error};
  }
  return ToolListing::encode(info);
}

// Gives an empty string when nothing is attached, since each rule line belongs to an attachment.
std::string infoText(const std::vector<LiveAttachment>& attachments) {
  std::string out;
  for (const auto& attachment : attachments) {
    out += "================================================\n";
    out += "image-path      : " + attachment.record.imagePath + "\n";
    out += "helper pid      : " + std::to_string(attachment.record.helperPid) + "\n";
    out += "writeable       : " + std::string(attachment.record.readOnly ? "FALSE" : "TRUE") + "\n";
    if (const auto trouble = readWriteTrouble(folderOf(attachment.record.id)))
      out += "write-trouble   : " + std::string(troubleStateName(*trouble)) + " since " + clockTime(trouble->since) +
             " (" + errnoText(trouble->error) + ")\n";
    out += deviceNode(attachment.wholeDisk()) + "\t" + hint::wholeDisk + "\n";
    for (const auto& partition : attachment.partitions) {
      out += partition.node() + "\t" + hint::container;
      // Unlike the property list, the text shows every mount point of a partition, each after a
      // tab.
      for (const auto& mountPoint : partition.mountPoints) out += "\t" + mountPoint;
      out += "\n";
    }
  }
  return out;
}

}  // namespace kavri::diskimage
