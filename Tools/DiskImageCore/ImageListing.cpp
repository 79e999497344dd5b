#include "DiskImageCore/ImageListing.hpp"

#include "DiskImageCore/UncleanMount.hpp"
#include "SystemKit/PropertyList.hpp"

namespace kavri::diskimage {

namespace {

Plist systemEntities(const LiveAttachment& attachment) {
  auto entities = Plist::array();
  entities.append(Plist::dict()
                      .set("content-hint", kWholeDiskHint)
                      .set("unmapped-content-hint", kWholeDiskHint)
                      .set("dev-entry", deviceNode(attachment.wholeDisk()))
                      .set("potentially-mountable", false));
  for (std::size_t i = 0; i < attachment.partitions.size(); ++i) {
    const auto& partition = attachment.partitions[i];
    auto entity = Plist::dict()
                      .set("content-hint", i == 0 ? kContainerHint : std::string_view("Linux"))
                      .set("dev-entry", partition.node())
                      .set("potentially-mountable", i == 0)
                      .set("volume-kind", "btrfs");
    if (!partition.mountPoints.empty()) entity.set("mount-point", partition.mountPoints.front());
    entities.append(std::move(entity));
  }
  return entities;
}

}  // namespace

std::string attachPlist(const LiveAttachment& attachment, bool latestChangesHidden) {
  auto plist = Plist::dict().set("system-entities", systemEntities(attachment));
  if (latestChangesHidden) plist.set(kLatestChangesHiddenKey, true);
  return plist.toXml();
}

std::string infoPlist(const std::vector<LiveAttachment>& attachments) {
  auto images = Plist::array();
  for (const auto& attachment : attachments)
    images.append(Plist::dict()
                      .set("image-path", attachment.record.imagePath)
                      .set("image-type", "sparse bundle disk image")
                      .set("hdid-pid", attachment.record.helperPid)
                      .set("owner-uid", attachment.record.ownerUid)
                      .set("diskimages2", false)
                      .set("writeable", !attachment.record.readOnly)
                      .set("system-entities", systemEntities(attachment)));
  return Plist::dict().set("images", std::move(images)).toXml();
}

std::string infoText(const std::vector<LiveAttachment>& attachments) {
  std::string out;
  for (const auto& attachment : attachments) {
    out += "================================================\n";
    out += "image-path      : " + attachment.record.imagePath + "\n";
    out += "helper pid      : " + std::to_string(attachment.record.helperPid) + "\n";
    out += "writeable       : " + std::string(attachment.record.readOnly ? "FALSE" : "TRUE") + "\n";
    out += deviceNode(attachment.wholeDisk()) + "\t" + std::string(kWholeDiskHint) + "\n";
    for (const auto& partition : attachment.partitions) {
      out += partition.node() + "\t" + std::string(kContainerHint);
      for (const auto& mountPoint : partition.mountPoints) out += "\t" + mountPoint;
      out += "\n";
    }
  }
  return out;
}

}  // namespace kavri::diskimage
