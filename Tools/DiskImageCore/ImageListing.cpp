/*
 * Turns live attachments into the text the disk-image tool prints, either as XML property lists or
 * as plain lines. One helper builds the device list of an attachment, and both property lists
 * embed it, so an image is described the same way right after attaching and in a later listing.
 * The two info forms also look up each image's recorded write trouble while they run. Nothing is
 * kept between calls.
 */
#include "DiskImageCore/ImageListing.hpp"

#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/UncleanMount.hpp"
#include "DiskImageCore/WriteTrouble.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "SystemKit/PropertyList.hpp"

namespace kavri::diskimage {

namespace {

namespace hint = ToolContract::hint;
namespace key = ToolContract::key;

// The whole disk comes first, then one entry per partition in the order the attachment holds them,
// so two partitions give three entries.
Plist systemEntities(const LiveAttachment& attachment) {
  auto entities = Plist::array();
  entities.append(Plist::dict()
                      .set(key::contentHint, hint::wholeDisk)
                      .set(key::unmappedContentHint, hint::wholeDisk)
                      .set(key::devEntry, deviceNode(attachment.wholeDisk()))
                      .set(key::potentiallyMountable, false));
  // Position alone decides the role: index 0 is the container and potentially mountable, a later
  // index is labelled Linux and is not. Reordering attachment.partitions would change what callers
  // are told.
  for (std::size_t i = 0; i < attachment.partitions.size(); ++i) {
    const auto& partition = attachment.partitions[i];
    auto entity = Plist::dict()
                      .set(key::contentHint, i == 0 ? hint::container : std::string_view("Linux"))
                      .set(key::devEntry, partition.node())
                      .set(key::potentiallyMountable, i == 0)
                      .set(key::volumeKind, "btrfs");
    // An unmounted partition gets no mount-point key at all, and the check keeps front() off an
    // empty vector. Of several mount points just the first is reported here, while infoText prints
    // them all.
    if (!partition.mountPoints.empty()) entity.set(key::mountPoint, partition.mountPoints.front());
    entities.append(std::move(entity));
  }
  return entities;
}

}  // namespace

std::string attachPlist(const LiveAttachment& attachment, bool latestChangesHidden) {
  auto plist = Plist::dict().set(key::systemEntities, systemEntities(attachment));
  // Written just when true, so a reader must take a missing key as false.
  if (latestChangesHidden) plist.set(key::latestChangesHidden, true);
  return plist.toXml();
}

std::string infoPlist(const std::vector<LiveAttachment>& attachments) {
  // With no attachments the result still holds the images key, with an empty array.
  auto images = Plist::array();
  for (const auto& attachment : attachments) {
    auto image = Plist::dict()
                     .set(key::imagePath, attachment.record.imagePath)
                     .set(key::imageType, "sparse bundle disk image")
                     .set(key::helperPid, attachment.record.helperPid)
                     .set(key::ownerUid, attachment.record.ownerUid)
                     .set(key::diskimages2, false)
                     .set(key::writeable, !attachment.record.readOnly)
                     .set(key::systemEntities, systemEntities(attachment));
    // The three trouble keys are set together or left out together, so finding one of them tells a
    // reader that the other two are there.
    if (const auto trouble = readWriteTrouble(folderOf(attachment.record.id)))
      image.set(key::writeTrouble, troubleStateName(*trouble))
          .set(key::writeTroubleError, errnoText(trouble->error))
          .set(key::writeTroubleSince, trouble->since);
    images.append(std::move(image));
  }
  return Plist::dict().set(key::images, std::move(images)).toXml();
}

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
    // A partition without mount points still gets its line, ending after the hint; one mounted at
    // /a and /b gets both, each after a tab.
    for (const auto& partition : attachment.partitions) {
      out += partition.node() + "\t" + hint::container;
      for (const auto& mountPoint : partition.mountPoints) out += "\t" + mountPoint;
      out += "\n";
    }
  }
  return out;
}

}  // namespace kavri::diskimage
