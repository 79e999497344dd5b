// Refused writes of an open drive: when its helper records that the disk
// holding the drive is full (or its folder refuses writes), the user is told
// at once, while the writes still wait for space, and again when they fail.
// The open drive is known by the mount the registry holds for it, matched
// with the device the tools' listing names for the image; the decoy drive,
// open in a drive's place, is told of under that drive's name, alike.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

// One look at a time: a change while the tools are asked is looked at again
// once they answered, so the last record is never missed.
void VaultRegistry::handleWriteTroubleChange() {
  if (troubleLookRunning_) {
    troubleLookAgain_ = true;
    return;
  }
  troubleLookRunning_ = true;
  runBlocking(
      parts_.executor, [volume = parts_.volume] { return volume->writeTroubles(); },
      [weak = weak_from_this()](Outcome<std::vector<DriveWriteTrouble>> troubles) {
        auto self = weak.lock();
        if (!self) return;
        self->troubleLookRunning_ = false;
        if (troubles) self->tellWriteTroubles(troubles.value());
        if (std::exchange(self->troubleLookAgain_, false)) self->handleWriteTroubleChange();
      });
}

// The open drives are taken as they are now, after the listing: a drive
// locked meanwhile is no longer open and is told nothing.
void VaultRegistry::tellWriteTroubles(const std::vector<DriveWriteTrouble>& troubles) {
  std::vector<std::pair<VaultItemPtr, MountPoint>> open;
  for (const auto& item : vaults.get()) {
    const VaultState& state = item->state.get();
    if (const auto* u = state.as<VaultState::Unlocked>()) open.emplace_back(item, u->mountPoint);
    if (const auto* g = state.as<VaultState::GracePeriod>()) open.emplace_back(item, g->mountPoint);
  }
  if (const auto& mount = decoyMount.get(); mount && decoySession()) {
    for (const auto& item : vaults.get())
      if (item->id == decoySession()->vaultID) open.emplace_back(item, *mount);
  }
  std::map<std::string, ToldTrouble> told;
  for (const auto& [item, mount] : open) {
    for (const auto& trouble : troubles) {
      if (!trouble.concerns(mount)) continue;
      const ToldTrouble now{trouble.failed, trouble.since};
      told[item->id] = now;
      const auto before = toldTrouble_.find(item->id);
      if (before != toldTrouble_.end() && before->second == now) break;
      if (trouble.failed)
        parts_.ui.notifier->post(VaultNotice::WritesFailed{trouble.since, trouble.lackOfSpace(), trouble.errorText},
                                 item->label());
      else
        parts_.ui.notifier->post(VaultNotice::WritesWaiting{trouble.since}, item->label());
      break;
    }
  }
  // A drive whose writes went through again, or that is no longer open, is
  // told again when they are refused anew.
  toldTrouble_ = std::move(told);
}

}  // namespace kavri
