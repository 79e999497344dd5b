// The folders the programs and the disk tools meet in. The lock files, the
// forced-eject marker, the wrapper root and the tools' attachment records
// are formed from them by their owners (GuardCleanup, ForcedEjectMarker,
// DecoyVaultStore, the tools' AttachmentStore), always the same way, so every
// process agrees.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kavri::SharedPaths {

// $XDG_DATA_HOME/Kavri (default ~/.local/share/Kavri): the product folder,
// which holds the lock files and the marker and is the default home of drive
// folders. Without any home folder the program cannot work: fatal.
std::filesystem::path productFolder();

// $XDG_CACHE_HOME/Kavri (default ~/.cache/Kavri): the user's temporary
// folder (mode 0700 when created). Wrapper bundles hold hard links to a
// drive's bands, so this must lie on the file system of the drive folders,
// not on a tmpfs such as $XDG_RUNTIME_DIR.
std::filesystem::path temporaryFolder();

// The run-time folder of this process's user ($XDG_RUNTIME_DIR/kavri, else
// /run/user/<uid>/kavri), which a restart empties and no other user can
// enter; for root the system's (/run/kavri).
std::filesystem::path runtimeFolder();

// Where the disk tools keep a folder per attached image (in the run-time
// folder); the app watches it for what the images' helpers record.
std::filesystem::path diskImageStateFolder();

// /media/<user>: where the desktop's disk service mounts a user's volumes
// (the number stands in for an account without a name). The disk tool
// mounts there and the app looks there for its fixed mount point.
std::filesystem::path volumesFolder(uid_t user);

// The path with symbolic links resolved as far as it exists; the path as
// given when it cannot be resolved at all. Images are matched this way on
// both sides, so a caller may pass a path through a symbolic link.
std::string resolveSymlinks(const std::string& path);

}  // namespace kavri::SharedPaths
