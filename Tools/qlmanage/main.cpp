// qlmanage: the preview and thumbnail cache.
//   qlmanage -r [cache]
// Removes every thumbnail in the user's thumbnail cache (the freedesktop.org
// folder $XDG_CACHE_HOME/thumbnails), where previews of files seen on an
// unlocked drive would otherwise outlive the lock. The folders stay.
#include <cstdlib>
#include <filesystem>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/ToolMain.hpp"

using namespace kavri::diskimage;

namespace {

std::filesystem::path thumbnailCache() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
    return std::filesystem::path(cache) / "thumbnails";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".cache" / "thumbnails";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("qlmanage", argc, argv, [](const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0] != "-r" || arguments.size() > 2 || (arguments.size() == 2 && arguments[1] != "cache"))
      throw DiskImageError(ErrorKind::usage, "usage: qlmanage -r [cache]");
    const auto root = thumbnailCache();
    std::error_code error;
    if (root.empty() || !std::filesystem::is_directory(root, error)) return 0;
    // Thumbnails are plain files; symbolic links are removed, never followed.
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      std::error_code status;
      if (!it->is_directory(status) || it->is_symlink(status)) std::filesystem::remove(it->path(), status);
    }
    return 0;
  });
}
