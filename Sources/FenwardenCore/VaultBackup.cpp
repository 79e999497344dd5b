#include "FenwardenCore/VaultBackup.hpp"

#include "FenwardenCore/AtomicFile.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderStore.hpp"

namespace kavri::VaultBackup {

void exportTo(const Header& header, const std::filesystem::path& to) {
  const auto bytes = HeaderStore::serialize(header);
  AtomicFile::write(to, bytes, 0600);
  try {
    AtomicFile::setMode(to, 0600);
  } catch (const std::filesystem::filesystem_error&) {
    // The file is complete; its mode was already 0600 when it was created.
  }
}

Header load(const std::filesystem::path& from) {
  auto bytes = AtomicFile::read(from, HeaderStore::maxHeaderFileSize);
  if (!bytes) throw FenwardenError::headerCorrupt(false);
  return HeaderStore::deserialize(*bytes);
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
