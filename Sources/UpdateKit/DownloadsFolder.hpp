// Where installers go: the user's Downloads folder, and the name an installer
// is kept under there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "FenwardenCore/UpdateManifest.hpp"

namespace kavri::DownloadsFolder {

// The folder named by XDG_DOWNLOAD_DIR, from the environment or else from the
// user's user-dirs.dirs text, else <home>/Downloads. Relative values are
// ignored; "$HOME" at the start of the file's value stands for the home folder.
std::filesystem::path locate(const std::optional<std::string>& environmentValue,
                             const std::optional<std::string>& userDirsText, const std::filesystem::path& home);

// The Downloads folder of the current user, created when missing. Throws
// DownloadFailed(disk) when there is none or it cannot be created.
std::filesystem::path downloadsDirectory();

// Where the installer of `info` is to be kept in `folder`: its own name when
// free or holding the same installer already, else the first free
// "name (n).ext" for n from 1 to 99. Throws DownloadFailed(disk) when all are
// taken.
std::filesystem::path availableURL(const std::filesystem::path& folder, const UpdateInfo& info);

}  // namespace kavri::DownloadsFolder
