// The folder a volume mounts at when the caller names none.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kavri::diskimage {

// The first of "<name>", "<name> 1", "<name> 2", ... in folder that isFree
// accepts. The name is made safe for a path first: no "/", never empty,
// "." or "..".
std::filesystem::path chooseMountPoint(const std::filesystem::path& folder, const std::string& volumeName,
                                       const std::function<bool(const std::filesystem::path&)>& isFree);

}  // namespace kavri::diskimage
