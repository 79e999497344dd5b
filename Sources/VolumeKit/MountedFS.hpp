// One mounted file system of an attached image, as the detach ladder and the
// guard's clean-up hand it on.
#pragma once

#include <optional>
#include <string>

namespace kavri {

// One mounted file system the ladder may unmount directly.
struct MountedFS {
  std::string path;
  // The device that must be mounted at path for it to count as this one.
  std::optional<std::string> device;

  bool operator==(const MountedFS&) const = default;
};

}  // namespace kavri
