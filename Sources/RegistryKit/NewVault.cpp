/*
 * Builds the header of a new drive from values passed in, with small helpers for its id, creation
 * time and size. The helpers do not call each other: the caller reads the disk's size, turns it
 * into MiB and hands the results to the header step.
 */
#include "RegistryKit/NewVault.hpp"

#include <sys/statvfs.h>

#include <ctime>

#include "FenwardenCore/Randomness.hpp"

namespace kavri::NewVault {

std::string randomVaultID() { return Randomness::uuid(); }

std::string internetDateTime(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::int64_t capacityMB(std::optional<std::uint64_t> totalBytes) {
  // For example, 500,000,000,000 bytes give 476837, the fraction dropped, while 1,048,575 bytes
  // give the fallback of 256000.
  if (!totalBytes || *totalBytes < static_cast<std::uint64_t>(bytesPerMB)) return unknownCapacityMB;
  return static_cast<std::int64_t>(*totalBytes / static_cast<std::uint64_t>(bytesPerMB));
}

std::optional<std::uint64_t> fileSystemBytes(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // POSIX counts f_blocks in units of f_frsize, not f_bsize, so this product is the size in bytes.
  return static_cast<std::uint64_t>(fs.f_blocks) * static_cast<std::uint64_t>(fs.f_frsize);
}

Header header(const std::string& vaultID, const std::string& createdAt, std::int64_t sizeMB, bool requirePIN,
              Unlocker first, Unlocker recovery) {
  Header h;
  h.format = "kavri-header";
  h.version = 1;
  h.vaultID = vaultID;
  h.label = label;
  h.createdAt = createdAt;
  h.cipher = "aes-256-gcm";
  h.kdf = "hkdf-sha256";
  h.volume = VolumeSpec{"sparsebundle", "APFS", sizeMB, {}};
  h.policy = Policy{requirePIN, 0, true, {}};
  h.unlockers = {std::move(first), std::move(recovery)};
  return h;
}

}  // namespace kavri::NewVault
