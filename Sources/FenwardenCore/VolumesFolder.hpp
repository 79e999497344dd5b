// Where a user's drives mount when no mount point is asked for. The disk
// tool mounts there and the app looks there for its fixed mount point, so
// both take it from here.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kavri {

// /media/<user>: where the desktop's disk service mounts a user's volumes
// (the number stands in for an account without a name).
std::filesystem::path volumesFolder(uid_t user);

}  // namespace kavri
