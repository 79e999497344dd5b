/*
 * Keeps a flag as the mere existence of a file, so it outlives the process and can be seen by
 * another one. set, isSet and clear each ask url for the path, which a mutex guards against a
 * concurrent setURL. All three swallow or log failures instead of throwing.
 */
#include "VolumeKit/ForcedEjectMarker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "FenwardenCore/Log.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "VolumeKit/FolderSafety.hpp"

namespace kavri {

namespace {
std::mutex& urlMutex() {
  static std::mutex m;
  return m;
}
// Callers must hold urlMutex while they use the returned reference.
std::optional<std::filesystem::path>& chosenURL() {
  static std::optional<std::filesystem::path> url;
  return url;
}
}  // namespace

std::filesystem::path ForcedEjectMarker::url() {
  {
    std::lock_guard<std::mutex> lock(urlMutex());
    if (chosenURL()) return *chosenURL();
  }
  return SharedPaths::productFolder() / ".kavri-forced-eject";
}

void ForcedEjectMarker::setURL(std::optional<std::filesystem::path> path) {
  std::lock_guard<std::mutex> lock(urlMutex());
  chosenURL() = std::move(path);
}

void ForcedEjectMarker::set() noexcept {
  try {
    const auto path = url();
    // Must come before the open: it creates a missing folder and throws for a refused one, which
    // skips the file and ends in the log.
    FolderSafety::ensureFolder(path.parent_path());
    // O_NOFOLLOW: a link planted at the marker's name is not written through.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) Log::system("detach", "forced-eject marker could not be created");
  } catch (const std::exception& e) {
    Log::system("detach", std::string("forced-eject marker not set: ") + e.what());
  }
}

bool ForcedEjectMarker::isSet() noexcept {
  try {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link at this path counts as set. An
    // error reads as not set.
    return std::filesystem::exists(std::filesystem::symlink_status(url(), ec));
  } catch (...) {
    return false;
  }
}

void ForcedEjectMarker::clear() noexcept {
  try {
    std::error_code ec;
    std::filesystem::remove(url(), ec);
  } catch (...) {
  }
}

}  // namespace kavri
