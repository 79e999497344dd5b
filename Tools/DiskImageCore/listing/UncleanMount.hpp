// A drive that was not detached cleanly keeps its latest fsync'd changes in
// its file system's log until a mount replays it. A read-only attach cannot
// replay it (its device is read-only) and mounts without the log: the volume
// then shows the state of the last full commit, and the user must be told.
#pragma once

#include <string>
#include <string_view>

#include "DiskImageCore/attach/Attachments.hpp"

namespace kavri::diskimage {

inline constexpr std::string_view kLatestChangesHiddenText =
    "the drive was not detached cleanly and is open read-only, so its latest saved changes are not shown; attach it "
    "for writing to see them";

// Whether a file system's options (mountinfo's per file system field) say
// its log was left unreplayed.
bool skipsLogReplay(std::string_view superOptions);

// Whether the attachment's container is mounted without its log replayed.
bool latestChangesHidden(const LiveAttachment& attachment);

}  // namespace kavri::diskimage
