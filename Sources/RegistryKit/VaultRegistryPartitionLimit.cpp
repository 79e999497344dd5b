// The real-container limit: a drive that requires a PIN keeps its file system
// ending before its decoy region, so the real drive never writes into the
// decoy's bands. New images are limited before they are ever mounted; an
// older drive is limited after an unlock, and the outcome is remembered per
// drive in the settings (PartitionLimitFlow). Here: the tools and flags it
// works with, and the limit of a new image.
#include <sys/statvfs.h>

#include <unistd.h>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/ContainerLimit.hpp"

namespace kavri {

namespace {

std::optional<bool> statvfsReadOnly(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace

VaultRegistry::ContainerTools VaultRegistry::tools() const {
  ContainerTools t = parts_.containerTools;
  if (!t.limitNewImage) t.limitNewImage = &VaultRegistry::limitNewImageNow;
  if (!t.extent) t.extent = [](const std::string& on) { return ContainerLimit::extent(on); };
  if (!t.enforce) {
    t.enforce = [](const std::string& on, std::int64_t end) { return ContainerLimit::enforce(on, end); };
  }
  if (!t.readOnly) t.readOnly = &statvfsReadOnly;
  if (!t.awaitTouch) {
    t.awaitTouch = [factory = parts_.keyProvider](double seconds, WeakExecutor replyOn, std::function<void()> done) {
      auto provider = factory([] { return std::optional<SecureBytes>(); });
      provider->awaitTouch(seconds, std::move(replyOn), [provider, done = std::move(done)](Outcome<void>) { done(); });
    };
  }
  if (!t.fixedMountPoint) t.fixedMountPoint = [] { return SharedPaths::volumesFolder(::getuid()) / "KAVRI"; };
  return t;
}

bool VaultRegistry::flag(const char* prefix, const std::string& vaultID) const {
  return parts_.settings->boolean(std::string(prefix) + vaultID, false);
}

std::optional<std::int64_t> RegistryTypes::partitionLimitEnd(const std::string& vaultID,
                                                              const std::filesystem::path& bundle) {
  try {
    const SparsebundleLayout layout = DecoyVaultStore::readLayout(bundle);
    const auto start = DecoyVault::bandStart(vaultID, layout.totalBands(), DecoyVault::reservedBands);
    if (!start) return std::nullopt;
    return layout.bandSize * *start;
  } catch (...) {
    return std::nullopt;
  }
}

void VaultRegistry::limitNewImageNow(const std::filesystem::path& bundle, const SecureBytes& passphrase,
                                     std::int64_t limitEnd) {
  ContainerLimit::enforce(bundle.string(), passphrase, limitEnd);
}

void VaultRegistry::limitNewImage(WeakExecutor replyOn, std::filesystem::path bundle, const SecureBytes& passphrase,
                                  std::int64_t limitEnd, std::function<void(Outcome<void>)> done) {
  // A copy of its own: the caller may zero its passphrase while this runs.
  auto copy = std::make_shared<SecureBytes>(passphrase.bytes());
  runBlocking(
      std::move(replyOn),
      [bundle = std::move(bundle), copy, limitEnd] {
        struct Wipe {
          const SecureBytes& bytes;
          ~Wipe() { bytes.zeroize(); }
        } wipe{*copy};
        limitNewImageNow(bundle, *copy, limitEnd);
      },
      std::move(done));
}

void VaultRegistry::markRealPartitionLimited(const std::string& vaultID) {
  parts_.settings->setBoolean(std::string(realPartitionLimitedKey) + vaultID, true);
  parts_.settings->remove(std::string(realPartitionLimitFailedKey) + vaultID);
}

void VaultRegistry::clearPartitionLimitFlags(const std::string& vaultID) {
  parts_.settings->remove(std::string(realPartitionLimitedKey) + vaultID);
  parts_.settings->remove(std::string(realPartitionLimitFailedKey) + vaultID);
}

}  // namespace kavri
