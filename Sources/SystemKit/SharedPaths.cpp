/*
 * Forms the folder paths from the environment, the effective user id and the password database,
 * and creates none of them. The data and cache folders share one fallback chain: the XDG variable,
 * then HOME, then the account's home folder.
 */
#include "SystemKit/SharedPaths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "FenwardenCore/Fatal.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so callers move on to their fallback.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  // The base-directory rules ignore a relative value.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

fs::path homeFolder() {
  if (auto home = absoluteEnv("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives status 0 with a null result, so both are tested. The entry's
  // strings live in buffer, so the path is built before it goes away.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  fatalError("no home folder for the current user: the product folder cannot be formed");
}

fs::path baseFolder(const char* variable, const char* fallbackUnderHome) {
  if (auto base = absoluteEnv(variable)) return *base;
  // With XDG_CACHE_HOME unset and HOME=/root, the cache base is /root/.cache.
  return homeFolder() / fallbackUnderHome;
}

}  // namespace

fs::path SharedPaths::productFolder() { return baseFolder("XDG_DATA_HOME", ".local/share") / "Kavri"; }

fs::path SharedPaths::temporaryFolder() { return baseFolder("XDG_CACHE_HOME", ".cache") / "Kavri"; }

std::string SharedPaths::resolveSymlinks(const std::string& path) {
  std::error_code ec;
  // Resolves the part that exists and keeps the rest: if /a links to /b, /a/new.img becomes
  // /b/new.img even before new.img exists.
  const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  return ec ? path : resolved.string();
}

fs::path SharedPaths::runtimeFolder() {
  // Tested before the environment, so root gets the system folder even with XDG_RUNTIME_DIR set.
  if (::geteuid() == 0) return "/run/kavri";
  // The user's own run-time folder: the app, its guard and every tool they
  // start share it, and no other user can enter it.
  if (auto runtime = absoluteEnv("XDG_RUNTIME_DIR")) return *runtime / "kavri";
  return fs::path("/run/user/" + std::to_string(::geteuid())) / "kavri";
}

fs::path SharedPaths::diskImageStateFolder() { return runtimeFolder() / "diskimages"; }

fs::path SharedPaths::volumesFolder(uid_t user) {
  std::string name = std::to_string(user);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; the fixed size then stands in.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup or an empty name keeps the number: user 1000 without an account gives
  // /media/1000.
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    name = found->pw_name;
  return fs::path("/media") / name;
}

}  // namespace kavri
