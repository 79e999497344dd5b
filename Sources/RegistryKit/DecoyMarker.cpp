/*
 * Stores a yes-or-no answer as the presence of an empty file under the given root; write and
 * remove errors come back as false, so callers need no try block.
 */
#include "RegistryKit/DecoyMarker.hpp"

#include "FenwardenCore/AtomicFile.hpp"

namespace kavri::DecoyMarker {

bool present(const std::filesystem::path& root) noexcept { return AtomicFile::exists(root / fileName); }

bool record(const std::filesystem::path& root, bool set) noexcept {
  try {
    if (set) {
      AtomicFile::write(root / fileName, {}, 0600);
    } else if (AtomicFile::exists(root / fileName)) {
      AtomicFile::remove(root / fileName);
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kavri::DecoyMarker
