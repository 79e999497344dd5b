// The kernel's end of a FUSE file system, which the disk-image helper serves.
#pragma once

#include <filesystem>

namespace kavri::diskimage {

// Cuts the connection of the FUSE file system mounted at serverMount: every
// request in flight or to come fails at once. Its control files belong to
// whoever mounted it; nothing happens when they aren't there.
void abortFuseConnection(const std::filesystem::path& serverMount);

}  // namespace kavri::diskimage
