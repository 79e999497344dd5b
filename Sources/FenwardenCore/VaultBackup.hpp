// Header backup files: a copy of a drive header in a file the user names,
// byte for byte the JSON of "header.json" (no envelope, no checksum). It
// holds every unlocker's wrapped master key but no secret in the clear.
#pragma once

#include <filesystem>

#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/VaultLayout.hpp"

namespace kavri::VaultBackup {

// Writes the file atomically and makes it 0600 (a failure to set the mode is
// ignored). Throws what serializing or writing throws; the target is then
// left as it was.
void exportTo(const Header& header, const std::filesystem::path& to);

// The header in a backup file. A file that cannot be read throws its
// std::filesystem::filesystem_error; one that does not decode throws
// FenwardenError: unsupportedHeaderVersion for a newer header, else
// headerCorrupt(false).
Header load(const std::filesystem::path& from);

// Puts the backup in place as the drive's header and returns it. When the
// drive's current header can be loaded and belongs to another drive, throws
// backupVaultMismatch and writes nothing; when it cannot be loaded at all,
// the backup is written without that check.
Header restore(const std::filesystem::path& from, const VaultLayout& to);

}  // namespace kavri::VaultBackup
