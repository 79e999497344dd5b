/*
 * Turns one lstat() answer into words for the first thing wrong with a folder, and throws those
 * words together with advice when there are any.
 */
#include "DiskImageCore/common/StateFolder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "DiskImageCore/common/DiskImageError.hpp"

namespace kavri::diskimage {

namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::optional<std::string> foreignFolderReason(const struct stat& info, uid_t user, mode_t mode) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(info.st_mode)) return "it is not a folder";
  if (info.st_uid != user) return "it belongs to user " + std::to_string(info.st_uid) + ", not to you";
  // The match is exact in both directions and includes the setuid, setgid and sticky bits: where
  // 0700 is wanted, 0750, 0500 and 01700 are all refused.
  if ((info.st_mode & 07777) != mode) return "its mode is " + octal(info.st_mode) + ", not " + octal(mode);
  return std::nullopt;
}

void requireOwnFolder(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  // lstat() and not stat(), which would follow a link and describe its target, so the link test
  // could never be true. A folder that does not exist ends here as well.
  if (::lstat(path.c_str(), &info) != 0) throwSystemError("cannot read " + path.string(), errno);
  if (const auto reason = foreignFolderReason(info, ::geteuid(), mode))
    throw DiskImageError(ErrorKind::failed,
                         "the state folder " + path.string() + " cannot be trusted: " + *reason +
                             ". The disk tools keep their state only in folders of your own that no one else may "
                             "enter (mode " + octal(mode) + "); remove it, or set XDG_RUNTIME_DIR to your own "
                             "run-time folder");
}

}  // namespace kavri::diskimage
