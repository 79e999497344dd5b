// The roads of a user's unlock: waiting for a key, the PIN dialog with its
// decoy check, the touch window, the recovery phrase; and the user's Lock.
#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultItemOwner.hpp"

namespace kavri {

void VaultItem::unlock(bool readOnly) { startUnlock(readOnly, false); }

void VaultItem::repairDrive() { startUnlock(false, true); }

// The repair rides with its own flow (the wait for a key, the PIN, the
// recovery phrase) and ends with it: no later unlock repairs unasked.
void VaultItem::startUnlock(bool readOnly, bool repair) {
  auto registry = registry_.lock();
  if (!registry || registry->quitting()) return;
  const UserInterface& ui = registry->parts().ui;
  if (waitingForKey || ui.pin->isPresenting()) return ui.desktop->activate();
  pendingReadOnly = readOnly;
  pendingRepair = repair;
  if (registry->keyAttachedNow()) return beginUnlock(readOnly, repair);
  waitingForKey = true;
  const std::weak_ptr<VaultItem> weak = weak_from_this();
  const PINPurpose purpose = repair ? PINPurpose::repair : PINPurpose::unlock;
  ui.pin->showWaitingForInsert(
      label(), purpose,
      [weak] {
        if (auto self = weak.lock()) self->waitingForKey = false;
      },
      [weak, repair] {
        auto self = weak.lock();
        if (!self) return;
        self->waitingForKey = false;
        self->promptRecoveryUnlock(repair);
      });
  registry->anyKeyPresent([weak](bool present) {
    auto self = weak.lock();
    if (!self || !present || !self->waitingForKey) return;
    self->waitingForKey = false;
    self->beginUnlock(self->pendingReadOnly, self->pendingRepair);
  });
}

void VaultItem::beginUnlock(bool readOnly, bool repair) {
  auto registry = registry_.lock();
  if (!registry || registry->quitting()) return;
  const UserInterface& ui = registry->parts().ui;
  const PINPurpose purpose = repair ? PINPurpose::repair : PINPurpose::unlock;
  if (!header.policy.requirePIN) {
    manualUnlock_ = true;
    openInFinderOnUnlock = true;
    ui.pin->showWaitingForTouch(label(), purpose);
    return sendUnlockRequest(readOnly, false, repair);
  }
  ui.pin->promptOnMain(label(), purpose, [weak = weak_from_this(), readOnly, repair, purpose](std::optional<SecureBytes> pin) {
    auto asked = weak.lock();
    auto owner = asked ? asked->registry_.lock() : nullptr;
    if (!owner || !pin || pin->size() == 0) return;
    SecureBytes offered(pin->bytes());
    owner->tryUnlockDecoy(std::move(offered), asked, [weak, pin = std::move(*pin), readOnly, repair, purpose](bool decoy) mutable {
      auto self = weak.lock();
      auto live = self ? self->registry_.lock() : nullptr;
      // The quit began while the decoy check ran: no unlock starts now.
      if (decoy || !live || live->quitting()) return pin.zeroize();
      self->pendingPIN_->set(std::move(pin));
      self->manualUnlock_ = true;
      self->openInFinderOnUnlock = true;
      live->parts().ui.pin->showWaitingForTouch(self->label(), purpose);
      self->sendUnlockRequest(readOnly, true, repair);
    });
  });
}

void VaultItem::sendUnlockRequest(bool readOnly, bool withPIN, bool repair) {
  auto registry = registry_.lock();
  if (!registry || registry->quitting()) {
    pendingPIN_->clear();
    return;
  }
  const auto request = [this, readOnly, repair](VaultCoordinator::Done done) {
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

void VaultItem::promptRecoveryUnlock(bool repair) {
  auto registry = registry_.lock();
  if (!registry) return;
  const std::weak_ptr<VaultItem> weak = weak_from_this();
  registry->parts().ui.recovery->request(
      label(), repair ? PINPurpose::repair : PINPurpose::unlock,
      [weak](const SecureBytes& phrase, std::function<void(bool)> reply) {
        if (auto self = weak.lock()) return self->checkRecovery(phrase, std::move(reply));
        reply(false);
      },
      [weak, repair](std::optional<SecureBytes> phrase) {
        auto self = weak.lock();
        if (self && phrase) self->unlockWithRecovery(*phrase, repair);
      });
}

void VaultItem::unlockWithRecovery(const SecureBytes& phrase, bool repair) {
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
  coordinator_->unlockWithRecovery(std::move(*entropy), {}, repair);
}

}  // namespace kavri
