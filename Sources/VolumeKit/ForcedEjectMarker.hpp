// The forced-eject marker: an empty file in the product folder, left by
// whichever program had to end a disk-image helper during a detach. The next
// attach in the application consumes it and checks the file system of the
// volume it mounted; it is one file for the user, not one per drive.
#pragma once

#include <filesystem>
#include <optional>

namespace kavri {

struct ForcedEjectMarker {
  // The product folder + ".kavri-forced-eject", unless set to another path.
  static std::filesystem::path url();
  static void setURL(std::optional<std::filesystem::path> path);

  // Creates the folder and the file; never fails (a folder that is a
  // symbolic link or belongs to someone else is left alone).
  static void set() noexcept;
  static bool isSet() noexcept;
  // Removes the file; a missing file is fine. Never fails.
  static void clear() noexcept;
};

}  // namespace kavri
