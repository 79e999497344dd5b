// The fixed values of a drive this system creates, and the pure steps that
// turn them into its header: the drive id, the creation time's text, the
// image size from the capacity of the disk that holds the drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Header.hpp"

namespace kavri::NewVault {

inline constexpr const char* label = "KAVRI";            // header label, volume name, PIN dialog
inline constexpr const char* enrollLabel = "KAVRI";      // the first credential's account name
inline constexpr const char* firstUnlockerID = "u-01";
inline constexpr const char* firstUnlockerLabel = "First key";
inline constexpr const char* recoveryUnlockerID = "u-recovery";
inline constexpr const char* backupLabel = "Backup key";  // a backup credential and its unlocker
inline constexpr std::int64_t unknownCapacityMB = 256000;
inline constexpr std::int64_t bytesPerMB = 1048576;

// A fresh random (version 4) UUID in lower case.
std::string randomVaultID();

// The time as an internet date-time in UTC, to the second ("2025-01-31T12:00:00Z").
std::string internetDateTime(WallTime time);

// The image size for a disk of that many bytes: whole MiB; the fallback
// when the size is unknown or under one MiB.
std::int64_t capacityMB(std::optional<std::uint64_t> totalBytes);

// The total size of the file system that holds `path`; none when it cannot
// be read (a path that does not exist yet, say).
std::optional<std::uint64_t> fileSystemBytes(const std::filesystem::path& path);

// The header of a new drive: the first key, then the recovery phrase; grace
// period 0, locked on sleep.
Header header(const std::string& vaultID, const std::string& createdAt, std::int64_t sizeMB, bool requirePIN,
              Unlocker first, Unlocker recovery);

}  // namespace kavri::NewVault
