// A stored drive that is not registered this run, and why: the cause in a
// form the menu can put into the drive's own item, and the sentence that
// explains it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavri {

enum class UnavailableCause {
  missing,            // nothing at its path
  diskNotConnected,   // its path lies on a removable disk that is not mounted
  refused,            // a symbolic link, not a folder, someone else's
  unreadable,         // its header can't be read
};

struct UnavailableDrive {
  std::string path;
  std::string reason;  // a sentence for the user
  UnavailableCause cause = UnavailableCause::unreadable;
  // The disk's name (diskNotConnected) or what is wrong with the folder
  // ("is a symbolic link", refused); empty otherwise.
  std::string detail;
  bool operator==(const UnavailableDrive&) const = default;
};

// Where the desktop mounts a removable disk that would hold `folder`
// (/media/USER/DISK or /run/media/USER/DISK, with `folder` inside it): that
// mount point; none for any other path.
std::optional<std::filesystem::path> removableMountPoint(const std::filesystem::path& folder);

// A stored drive whose folder is gone: missing, or on a removable disk whose
// mount point holds no mount now (told by device numbers, not by the path).
UnavailableDrive missingDrive(const std::string& path);

}  // namespace kavri
