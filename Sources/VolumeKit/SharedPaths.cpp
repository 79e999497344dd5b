/*
 * Forms the per-user folders and the paths derived from them, and tells drive containers from
 * other images. A base folder comes from its XDG variable when that is absolute, else from HOME,
 * else from the password database. The environment is read afresh on each call and no folder is
 * created here.
 */
#include "VolumeKit/SharedPaths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "FenwardenCore/Fatal.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/GuardCleanup.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  // The base-directory rules ignore a relative value.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

fs::path homeFolder() {
  if (auto home = absoluteEnv("HOME")) return *home;
  // The strings of entry point into this buffer, so pw_dir is copied into a path before the buffer
  // goes.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, hence both tests.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  fatalError("no home folder for the current user: the product folder cannot be formed");
}

fs::path baseFolder(const char* variable, const char* fallbackUnderHome) {
  // With XDG_DATA_HOME=/data the product folder is /data/Kavri; with it unset and HOME=/home/u it
  // is /home/u/.local/share/Kavri.
  if (auto base = absoluteEnv(variable)) return *base;
  return homeFolder() / fallbackUnderHome;
}

}  // namespace

fs::path SharedPaths::productFolder() { return baseFolder("XDG_DATA_HOME", ".local/share") / "Kavri"; }

fs::path SharedPaths::temporaryFolder() { return baseFolder("XDG_CACHE_HOME", ".cache") / "Kavri"; }

std::string SharedPaths::resolveSymlinks(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  return ec ? path : resolved.string();
}

fs::path GuardCleanup::lockURL() { return SharedPaths::productFolder() / ".kavri-guard.lock"; }

fs::path GuardCleanup::appInstanceLockURL() { return lockURL().parent_path() / ".kavri-single-instance.lock"; }

fs::path DecoyVaultStore::wrapperRoot() { return SharedPaths::temporaryFolder() / ".qm-mnt"; }

// The same test as VaultContainer::isVaultContainer; a change to one must be made in the other for
// their callers to keep agreeing.
bool GuardCleanup::isVaultContainer(const fs::path& given) {
  const fs::path path = given.has_filename() ? given : given.parent_path();
  if (path.filename() != "container.sparsebundle") return false;
  std::error_code ec;
  return fs::exists(path.parent_path() / "header.json", ec);
}

}  // namespace kavri
