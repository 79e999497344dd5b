/*
 * Recognises a drive container by its fixed bundle name and the header file beside it.
 */
#include "VolumeKit/VaultContainer.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace kavri::VaultContainer {

bool isVaultContainer(const fs::path& given) {
  // A trailing slash leaves the file name empty, so the parent path is used instead.
  const fs::path path = given.has_filename() ? given : given.parent_path();
  if (path.filename() != "container.sparsebundle") return false;
  std::error_code ec;
  return fs::exists(path.parent_path() / "header.json", ec);
}

}  // namespace kavri::VaultContainer
