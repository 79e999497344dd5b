/*
 * Names, checks, creates and deletes drive folders, reporting failures as filesystem_error;
 * deletion runs the folder check first.
 */
#include "RegistryKit/DriveFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "FenwardenCore/VaultLayout.hpp"
#include "VolumeKit/FolderSafety.hpp"

namespace kavri::DriveFolder {

namespace fs = std::filesystem;

std::filesystem::path withVaultExtension(const fs::path& path) {
  std::string extension = path.extension().string();
  // extension() includes the dot (".txt"), while the check takes the bare "txt".
  if (!extension.empty()) extension.erase(0, 1);
  if (VaultLayout::isVaultExtension(extension)) return path;
  fs::path named = path;
  // Appends to the name itself, so another extension stays: "work.txt" becomes "work.txt." plus
  // the drive extension.
  named += ".";
  named += std::string(VaultLayout::ext);
  return named;
}

std::optional<std::string> refusal(const fs::path& folder) {
  auto why = FolderSafety::refusal(folder);
  // Matched by wording: if FolderSafety phrased this differently, remove() would throw for a
  // missing folder.
  if (why && *why == "does not exist") return std::nullopt;
  return why;
}

void create(const fs::path& home, const fs::path& root) {
  FolderSafety::ensureFolder(home);
  if (::mkdir(root.c_str(), 0700) != 0) {
    throw fs::filesystem_error("cannot create the drive folder", root, std::error_code(errno, std::generic_category()));
  }
  // The umask may have taken bits away; it must not have added any.
  if (::chmod(root.c_str(), 0700) != 0) {
    // Saved first because rmdir may overwrite errno.
    const int error = errno;
    ::rmdir(root.c_str());
    throw fs::filesystem_error("cannot set the drive folder's mode", root,
                               std::error_code(error, std::generic_category()));
  }
}

void remove(const fs::path& root) {
  if (auto why = refusal(root)) {
    throw fs::filesystem_error("refusing to delete a drive folder that " + *why, root,
                               std::make_error_code(std::errc::operation_not_permitted));
  }
  // For a missing folder this deletes nothing and reports no error.
  fs::remove_all(root);
}

}  // namespace kavri::DriveFolder
