// What the registry tells of decoy drives without one being open: whether a
// PIN is a drive's decoy password (and the key it derives), whether a
// drive's user set one (kept inside the real drive, DecoyMarker), and where a
// decoy image's container must end.
#include <algorithm>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FidoKit/PINNormalForm.hpp"
#include "RegistryKit/DecoyMarker.hpp"
#include "RegistryKit/DecoyRegion.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

// The bytes at the end of an image that its backup partition table may
// occupy: they lie outside its container, in the image's last band(s).
constexpr std::int64_t tableReserve = 1048576;

}  // namespace

std::optional<std::int64_t> RegistryTypes::decoyContainerEnd(const SparsebundleLayout& layout, std::int64_t start) {
  if (layout.bandSize < 1 || start < 1) return std::nullopt;
  const std::int64_t bands = layout.totalBands();
  const std::int64_t tableFirstBand = std::max<std::int64_t>(0, layout.totalBytes - tableReserve) / layout.bandSize;
  const std::int64_t tailBands = bands - tableFirstBand;
  // Bands 0 … k-1 hold the primary table and the container; with the tail
  // they must fit in the slots, so a full decoy says "no space left" rather
  // than losing bands when it is locked.
  const std::int64_t containerBands = DecoyVault::reservedBands - tailBands;
  if (containerBands < 2) return std::nullopt;
  return std::min(start, containerBands) * layout.bandSize;
}

bool VaultRegistry::isDecoyPasswordConfigured(const std::string& vaultID) const {
  return decoyPasswords_.contains(vaultID);
}

void VaultRegistry::migrateDecoyFlags() {
  // Read once, then gone from the settings file and its last good copy: the
  // answer stays in memory until each drive is next opened and keeps it.
  for (const std::string& key : parts_.settings->keysStartingWith(decoyPasswordConfiguredKey)) {
    const std::string id = key.substr(std::string_view(decoyPasswordConfiguredKey).size());
    if (parts_.settings->boolean(key, false) && !id.empty()) {
      decoyPasswords_.insert(id);
      unrecordedDecoyPasswords_.insert(id);
    }
    parts_.settings->remove(key);
  }
}

void VaultRegistry::recallDecoyPassword(VaultItemPtr item, MountPoint mount, std::function<void()> done) {
  if (!done) done = [] {};
  const std::string id = item->header.vaultID;
  const bool unrecorded = unrecordedDecoyPasswords_.contains(id);
  runBlocking(
      parts_.executor,
      [root = mount.path, unrecorded]() -> std::pair<bool, bool> {
        if (unrecorded) return {true, DecoyMarker::record(root, true)};
        return {DecoyMarker::present(root), false};
      },
      [weak = weak_from_this(), id, done = std::move(done)](Outcome<std::pair<bool, bool>> learnt) {
        if (auto self = weak.lock(); self && learnt) {
          const auto [set, recorded] = learnt.value();
          if (recorded) self->unrecordedDecoyPasswords_.erase(id);
          if (set) {
            self->decoyPasswords_.insert(id);
          } else {
            self->decoyPasswords_.erase(id);
          }
        }
        done();
      });
}

void VaultRegistry::recordDecoyPassword(const std::string& vaultID, std::optional<MountPoint> mount, bool set,
                                        std::function<void()> done) {
  if (!done) done = [] {};
  if (set) {
    decoyPasswords_.insert(vaultID);
  } else {
    decoyPasswords_.erase(vaultID);
  }
  unrecordedDecoyPasswords_.erase(vaultID);
  if (!mount) return done();
  // A password the drive could not take down (a full or read-only drive)
  // stays known here and is written at the drive's next unlock, so that
  // the unlock does not read its absence as no password.
  runBlocking(
      parts_.executor, [root = mount->path, set] { return DecoyMarker::record(root, set); },
      [weak = weak_from_this(), vaultID, set, done = std::move(done)](Outcome<bool> recorded) {
        if (auto self = weak.lock(); self && set && !(recorded && recorded.value()) &&
                                     self->decoyPasswords_.contains(vaultID))
          self->unrecordedDecoyPasswords_.insert(vaultID);
        done();
      });
}

bool VaultRegistry::matchesDecoyPassword(const SecureBytes& pin, const std::filesystem::path& vaultRoot) {
  const auto key = decoyKey(pin, vaultRoot);
  if (key) key->zeroize();
  return key.has_value();
}

std::optional<SecureBytes> VaultRegistry::decoyKey(const SecureBytes& pin, const std::filesystem::path& vaultRoot) {
  return decoyKey(pin, vaultRoot, DecoyVault::containerKey);
}

std::optional<SecureBytes> VaultRegistry::decoyKey(const SecureBytes& pin, const std::filesystem::path& vaultRoot,
                                                   const DecoyVault::KeyDerivation& derive) {
  if (pin.size() == 0) return std::nullopt;
  Header header;
  try {
    header = HeaderStore::load(VaultLayout{vaultRoot}).header;
  } catch (...) {
    return std::nullopt;
  }
  if (!header.policy.requirePIN) return std::nullopt;
  // A drive without a block (its region never filled, or unreadable) is
  // checked all the same, against a stand-in: see keyOpening.
  std::optional<std::vector<std::uint8_t>> block;
  try {
    if (const auto place = DecoyRegion::locate(vaultRoot, header.vaultID)) {
      block = DecoyVaultStore::readControlBlock(place->bundle, place->start);
    }
  } catch (...) {
  }
  // A password is set in normal form C; one set before that was kept as
  // typed, and still opens its decoy typed the same way.
  try {
    const SecureBytes composed = composedPIN(pin);
    const WipeOnExit wipe{composed};
    std::vector<SecureBytes> forms{composed};
    if (composed != pin) forms.push_back(pin);
    return DecoyVault::keyOpening(forms, block ? std::optional<std::span<const std::uint8_t>>(*block) : std::nullopt,
                                  header.vaultID, derive);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kavri
