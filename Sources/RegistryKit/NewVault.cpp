#include "RegistryKit/NewVault.hpp"

#include <sys/statvfs.h>

#include <cstdio>
#include <ctime>

#include "FenwardenCore/Randomness.hpp"

namespace kavri::NewVault {

std::string randomVaultID() {
  auto b = Randomness::bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string internetDateTime(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::int64_t capacityMB(std::optional<std::uint64_t> totalBytes) {
  if (!totalBytes || *totalBytes < static_cast<std::uint64_t>(bytesPerMB)) return unknownCapacityMB;
  return static_cast<std::int64_t>(*totalBytes / static_cast<std::uint64_t>(bytesPerMB));
}

std::optional<std::uint64_t> fileSystemBytes(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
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
