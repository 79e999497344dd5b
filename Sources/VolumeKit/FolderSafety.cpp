/*
 * Decides whether a folder may be used from its type and owner, and creates folders under the same
 * rule. ensureFolder creates first, then asks refusal about what is really there, and changes the
 * mode only after that.
 */
#include "VolumeKit/FolderSafety.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavri::FolderSafety {

std::optional<std::string> refusal(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat describes a link itself; stat would report its target and the link test below could
  // never match.
  if (::lstat(folder.c_str(), &st) != 0) return std::string(errno == ENOENT ? "does not exist" : "cannot be read");
  if (S_ISLNK(st.st_mode)) return std::string("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
  if (st.st_uid != ::geteuid()) return std::string("belongs to another user");
  return std::nullopt;
}

void ensureFolder(const std::filesystem::path& folder, std::optional<mode_t> mode) {
  std::error_code ec;
  // An error is kept rather than thrown, because refusal has the final say; it then becomes the
  // exception's code, with operation_not_permitted standing in when creation reported none.
  std::filesystem::create_directories(folder, ec);
  if (const auto why = refusal(folder)) {
    throw std::filesystem::filesystem_error("refusing folder that " + *why, folder,
                                            ec ? ec : std::make_error_code(std::errc::operation_not_permitted));
  }
  if (mode && ::chmod(folder.c_str(), *mode) != 0) {
    throw std::filesystem::filesystem_error("cannot set folder mode", folder,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace kavri::FolderSafety
