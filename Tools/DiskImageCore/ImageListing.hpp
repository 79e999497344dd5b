// The property lists that the disk-image tool prints for "attach -plist" and
// "info -plist". Callers read, per image, "image-path", "hdid-pid" (the
// helper's process id), "owner-uid", "diskimages2" and "system-entities";
// per entity "dev-entry", "content-hint" and, when mounted, "mount-point".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "DiskImageCore/Attachments.hpp"

namespace kavri::diskimage {

// The content hint of an image's whole disk, and of its container partition.
inline constexpr std::string_view kWholeDiskHint = "GUID_partition_scheme";
inline constexpr std::string_view kContainerHint = "EF57347C-0000-11AA-AA11-00306543ECAC";

// latestChangesHidden: the volume is mounted without its log (UncleanMount.hpp).
std::string attachPlist(const LiveAttachment& attachment, bool latestChangesHidden = false);
std::string infoPlist(const std::vector<LiveAttachment>& attachments);
// The same facts for a person reading a terminal.
std::string infoText(const std::vector<LiveAttachment>& attachments);

}  // namespace kavri::diskimage
