// The decoy drive's share of the registry that the automatic locking and the
// unlock roads rely on: the decoy check of a typed PIN and the decoy's lock.
// Opening, provisioning and writing back a decoy drive are the decoy code's.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

void VaultRegistry::tryUnlockDecoy(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer) {
  // While a decoy drive is open every PIN goes to the real unlock.
  if (decoySession_) {
    pin.zeroize();
    return answer(false);
  }
  auto offered = std::make_shared<SecureBytes>(std::move(pin));
  runBlocking(
      parts_.executor,
      [matches = parts_.decoy.matches, offered, root = item->layout.root] { return matches(*offered, root); },
      [weak = weak_from_this(), offered, item, answer = std::move(answer)](Outcome<bool> matched) mutable {
        auto r = weak.lock();
        if (!r || !matched || !matched.value()) {
          offered->zeroize();
          return answer(false);
        }
        // The decoy password never goes on to the key, opener or not.
        if (!r->parts_.decoy.open) {
          offered->zeroize();
          Log::process("[KAVRI] a decoy password was typed, but no decoy drive can be opened here");
          return answer(true);
        }
        r->parts_.decoy.open(std::move(*offered), item, [answer = std::move(answer)] { answer(true); });
      });
}

// No decoy drive open: nothing to lock. An open one is detached and written
// back by the decoy code, which fills the session when it opens one.
void VaultRegistry::lockDecoy(std::function<void()> done) {
  if (done) done();
}

// No decoy drive can be set up yet, so no PIN is a decoy password.
bool VaultRegistry::matchesDecoyPassword(const SecureBytes& /*pin*/, const std::filesystem::path& /*vaultRoot*/) {
  return false;
}

}  // namespace kavri
