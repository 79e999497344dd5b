// Whether a process still holds files on a volume: its working folder, its
// root, an open file or a mapped file under the mount path. Read from /proc
// at the moment of asking, so a pid captured minutes earlier (and perhaps
// reused since) is checked against what it does now.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kavri {

bool processHoldsPath(pid_t pid, const std::filesystem::path& mountPath);

}  // namespace kavri
