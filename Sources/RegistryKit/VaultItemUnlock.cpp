// The roads of a user's unlock: waiting for a key, the PIN dialog with its
// decoy check, the touch window, the recovery phrase; and the user's Lock.
#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

void VaultItem::unlock(bool readOnly) {
  auto registry = registry_.lock();
  if (!registry || registry->quitting()) return;
  const UserInterface& ui = registry->parts().ui;
  if (waitingForKey || ui.pin->isPresenting()) return ui.desktop->activate();
  pendingReadOnly = readOnly;
  pendingRepair_ = std::exchange(repairRequested_, false);
  if (registry->keyAttachedNow()) return beginUnlock(readOnly);
  waitingForKey = true;
  const std::weak_ptr<VaultItem> weak = weak_from_this();
  ui.pin->showWaitingForInsert(
      label(),
      [weak] {
        if (auto self = weak.lock()) self->waitingForKey = false;
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->waitingForKey = false;
        self->promptRecoveryUnlock();
      });
  registry->anyKeyPresent([weak](bool present) {
    auto self = weak.lock();
    if (!self || !present || !self->waitingForKey) return;
    self->waitingForKey = false;
    self->beginUnlock(self->pendingReadOnly);
  });
}

void VaultItem::repairDrive() {
  repairRequested_ = true;
  unlock(false);
  repairRequested_ = false;
}

void VaultItem::beginUnlock(bool readOnly) {
  auto registry = registry_.lock();
  if (!registry || registry->quitting()) return;
  const UserInterface& ui = registry->parts().ui;
  if (!header.policy.requirePIN) {
    manualUnlock_ = true;
    openInFinderOnUnlock = true;
    ui.pin->showWaitingForTouch(label(), PINPurpose::unlock);
    return sendUnlockRequest(readOnly, false);
  }
  ui.pin->promptOnMain(label(), PINPurpose::unlock, [weak = weak_from_this(), readOnly](std::optional<SecureBytes> pin) {
    auto asked = weak.lock();
    auto owner = asked ? asked->registry_.lock() : nullptr;
    if (!owner || !pin || pin->size() == 0) return;
    SecureBytes offered(pin->bytes());
    owner->tryUnlockDecoy(std::move(offered), asked, [weak, pin = std::move(*pin), readOnly](bool decoy) mutable {
      auto self = weak.lock();
      auto live = self ? self->registry_.lock() : nullptr;
      // The quit began while the decoy check ran: no unlock starts now.
      if (decoy || !live || live->quitting()) return pin.zeroize();
      self->pendingPIN_->set(std::move(pin));
      self->manualUnlock_ = true;
      self->openInFinderOnUnlock = true;
      live->parts().ui.pin->showWaitingForTouch(self->label(), PINPurpose::unlock);
      self->sendUnlockRequest(readOnly, true);
    });
  });
}

void VaultItem::sendUnlockRequest(bool readOnly, bool withPIN) {
  auto registry = registry_.lock();
  if (!registry || registry->quitting()) {
    pendingPIN_->clear();
    return;
  }
  const auto request = [this, readOnly, repair = std::exchange(pendingRepair_, false)](VaultCoordinator::Done done) {
    if (repair) return coordinator_->requestRepairUnlock(std::move(done));
    coordinator_->requestUnlock(readOnly, std::move(done));
  };
  if (!withPIN) return request({});
  // A request the coordinator did not take up (the drive was busy) ends the
  // unlock the PIN was typed for: it is wiped rather than left for the next.
  request([coordinator = std::weak_ptr<VaultCoordinator>(coordinator_), pending = pendingPIN_] {
    if (auto c = coordinator.lock()) {
      c->state([pending](const VaultState& s) {
        if (!s.is<VaultState::AwaitingTouch>()) pending->clear();
      });
    }
  });
}

// Locks now: a drive with a grace period does not wait for it, and a second
// Lock while the first is under way is not lost.
void VaultItem::lock() { coordinator_->send(VaultEvent::LockRequested{}); }

void VaultItem::checkRecovery(SecureBytes phrase, std::function<void(bool)> answer) const {
  auto registry = registry_.lock();
  if (!registry) return answer(false);
  runBlocking(
      registry->parts().executor,
      [header = header, phrase = std::move(phrase)] {
        const auto unlocker = header.recoveryUnlocker();
        if (!unlocker) return false;
        try {
          const SecureBytes entropy = BIP39::entropy(phrase);
          try {
            VaultCrypto::unwrapVMKWithRecovery(*unlocker, entropy, header.vaultID).zeroize();
          } catch (...) {
            entropy.zeroize();
            return false;
          }
          entropy.zeroize();
          return true;
        } catch (...) {
          return false;
        }
      },
      [answer = std::move(answer)](Outcome<bool> ok) { answer(ok && ok.value()); });
}

void VaultItem::promptRecoveryUnlock() {
  auto registry = registry_.lock();
  if (!registry) return;
  const std::weak_ptr<VaultItem> weak = weak_from_this();
  registry->parts().ui.recovery->request(
      label(),
      [weak](const SecureBytes& phrase, std::function<void(bool)> reply) {
        if (auto self = weak.lock()) return self->checkRecovery(phrase, std::move(reply));
        reply(false);
      },
      [weak](std::optional<SecureBytes> phrase) {
        auto self = weak.lock();
        if (self && phrase) self->unlockWithRecovery(*phrase);
      });
}

void VaultItem::unlockWithRecovery(const SecureBytes& phrase) {
  auto registry = registry_.lock();
  if (!registry || registry->quitting()) return;
  std::optional<SecureBytes> entropy;
  try {
    entropy = BIP39::entropy(phrase);
  } catch (...) {
    AlertRequest alert;
    alert.title = "Unlock failed";
    alert.message = UserFacingMessage::text(FenwardenError::invalidRecoveryPhrase());
    return registry->parts().ui.alerts->present(std::move(alert), [](std::size_t) {});
  }
  manualUnlock_ = true;
  openInFinderOnUnlock = true;
  coordinator_->unlockWithRecovery(std::move(*entropy));
}

}  // namespace kavri
