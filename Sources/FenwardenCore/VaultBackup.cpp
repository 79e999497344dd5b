#include "FenwardenCore/VaultBackup.hpp"

#include "FenwardenCore/AtomicFile.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/HeaderStore.hpp"

namespace kavri::VaultBackup {

void exportTo(const Header& header, const std::filesystem::path& to) {
  const auto bytes = HeaderBytes::serialize(header);
  AtomicFile::write(to, bytes, 0600);
  try {
    AtomicFile::setMode(to, 0600);
  } catch (const std::filesystem::filesystem_error&) {
    // The file is complete; its mode was already 0600 when it was created.
  }
}

Header load(const std::filesystem::path& from) {
  // A file that cannot be read is not a damaged header: its own error goes
  // up as it is, so the user is not told the drive's metadata is corrupt.
  return HeaderBytes::deserialize(AtomicFile::readAll(from, HeaderStore::maxHeaderFileSize));
}

Header restore(const std::filesystem::path& from, const VaultLayout& to) {
  Header backup = load(from);
  std::optional<HeaderLoadResult> current;
  try {
    current = HeaderStore::load(to);
  } catch (const FenwardenError&) {
    // An unreadable drive header is exactly what a restore is for.
  }
  if (current && current->header.vaultID != backup.vaultID) throw FenwardenError::backupVaultMismatch();
  HeaderStore::write(backup, to);
  return backup;
}

}  // namespace kavri::VaultBackup
