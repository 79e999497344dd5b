// The property lists that the disk-image tool prints for "attach -plist" and
// "info -plist"; their keys are part of the tools' contract with the callers
// (FenwardenCore/ToolContract.hpp).
#pragma once

#include <string>
#include <vector>

#include "DiskImageCore/attach/Attachments.hpp"

namespace kavri::diskimage {

// latestChangesHidden: the volume is mounted without its log (UncleanMount.hpp).
std::string attachPlist(const LiveAttachment& attachment, bool latestChangesHidden = false);
std::string infoPlist(const std::vector<LiveAttachment>& attachments);
// The same facts for a person reading a terminal.
std::string infoText(const std::vector<LiveAttachment>& attachments);

}  // namespace kavri::diskimage
