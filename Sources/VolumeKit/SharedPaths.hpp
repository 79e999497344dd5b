// The two per-user folders both programs meet in. The lock files, the
// forced-eject marker and the wrapper root are formed from them by their
// owners (GuardCleanup, ForcedEjectMarker, DecoyVaultStore), always the
// same way, so the application and the guard agree.
#pragma once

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

// The path with symbolic links resolved as far as it exists; the path as
// given when it cannot be resolved at all. Images are matched this way on
// both sides, so a caller may pass a path through a symbolic link.
std::string resolveSymlinks(const std::string& path);

}  // namespace kavri::SharedPaths
