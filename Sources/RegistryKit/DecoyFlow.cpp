// The decoy drive's entry points: the decoy check of a typed PIN, the
// decoy's lock, and the gate that keeps its operations one at a time.
//
// A typed PIN is tried as the decoy password first, so a decoy password
// never reaches the key (where it would cost one of the PIN's tries).
#include "RegistryKit/DecoyFlow.hpp"

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri {

DecoyFlow::DecoyFlow(Parts parts, Registry registry) : parts_(std::move(parts)), registry_(std::move(registry)) {}

void DecoyFlow::tryUnlock(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer) {
  // A drive without a PIN has no decoy, and no file is read.
  if (!item->header.policy.requirePIN) {
    pin.zeroize();
    return answer(false);
  }
  // While a decoy drive is open (or opening) every PIN goes to the real
  // unlock, after the same check as ever: an unlock that skipped it would be
  // quicker exactly while a decoy is open.
  const bool decoyInUse = registry_.mount.get() || session_ || opening_;
  auto offered = std::make_shared<SecureBytes>(std::move(pin));
  runBlocking(
      parts_.executor,
      [matches = parts_.hooks.matches, offered, root = item->layout.root] {
        auto key = matches(*offered, root);
        offered->zeroize();
        return key;
      },
      [weak = weakSelf(), item, decoyInUse, answer = std::move(answer)](
          Outcome<std::optional<SecureBytes>> matched) mutable {
        auto self = weak.lock();
        if (!self || !matched || !matched.value() || decoyInUse) {
          if (matched && matched.value()) matched.value()->zeroize();
          return answer(false);
        }
        // It was the decoy password, but the quit began meanwhile: nothing
        // opens, and the PIN reaches no key either.
        if (self->registry_.quitting()) {
          matched.value()->zeroize();
          return answer(true);
        }
        // The key the check derived opens the decoy: it is not derived again.
        self->openMatched(std::make_shared<SecureBytes>(std::move(*matched.value())), std::move(item),
                          std::move(answer));
      });
}

void DecoyFlow::openMatched(std::shared_ptr<SecureBytes> key, VaultItemPtr item, std::function<void(bool)> answer) {
  if (parts_.hooks.open) {
    return parts_.hooks.open(std::move(*key), item, [answer = std::move(answer)] { answer(true); });
  }
  inFlight([weak = weakSelf(), key, item, answer = std::move(answer)](std::function<void()> release) mutable {
    auto self = weak.lock();
    // A decoy opened while this one waited: the PIN was the decoy password
    // all the same and must not reach the key.
    if (!self || self->ownsName()) {
      key->zeroize();
      release();
      return answer(true);
    }
    self->openInFlight(key, std::move(item), std::move(answer), std::move(release));
  });
}

void DecoyFlow::openInFlight(const std::shared_ptr<SecureBytes>& key, VaultItemPtr item,
                             std::function<void(bool)> answer, std::function<void()> release) {
  Secret secret{SecureBytes(key->bytes()), true};
  key->zeroize();
  open(std::move(secret), std::move(item), true,
       [weak = weakSelf(), release = std::move(release), answer = std::move(answer)](Outcome<void> opened) mutable {
         auto live = weak.lock();
         // Nothing is logged: a line about this opening would tell that
         // there is a decoy at all.
         if (live && !opened) {
           AlertRequest alert;
           alert.title = "Unlock failed";
           alert.message = "Couldn’t open the drive. Try again.";
           live->parts_.ui.alerts->present(std::move(alert), [](std::size_t) {});
         }
         release();
         answer(true);
       });
}

void DecoyFlow::lock(std::function<void()> done) {
  if (!done) done = [] {};
  // A lock that arrives while a decoy is being opened is kept and honoured
  // before that decoy is published.
  if (opening_) {
    lockPending_ = true;
    lockWaiters_.push_back(std::move(done));
    return;
  }
  if (!registry_.mount.get() || !session_) return done();
  lockWaiters_.push_back(std::move(done));
  if (closing_) return;
  closing_ = true;
  close(*session_, *registry_.mount.get(),
        [weak = weakSelf(), vaultID = session_->vaultID](std::optional<FenwardenError> failure) {
          auto self = weak.lock();
          if (!self) return;
          self->closed(vaultID, std::move(failure));
        });
}

void DecoyFlow::closed(const std::string& vaultID, std::optional<FenwardenError> failure) {
  closing_ = false;
  if (!failure) {
    registry_.mount.set(std::nullopt);
    session_.reset();
  } else {
    tellNotLocked(vaultID, *failure);
  }
  runLocked();
}

void DecoyFlow::runLocked() {
  auto waiting = std::exchange(lockWaiters_, {});
  auto callWaiting = [waiting = std::move(waiting)] {
    for (const auto& w : waiting) w();
  };
  const auto list = registry_.drives();
  if (registry_.mount.get() || list.empty() || !list.front()->state.get().is<VaultState::Locked>()) {
    return callWaiting();
  }
  registry_.ensurePlaceholder(list.front(), std::move(callWaiting));
}

void DecoyFlow::inFlight(std::function<void(std::function<void()> release)> op) {
  if (flightBusy_) {
    flightQueue_.push_back(std::move(op));
    return;
  }
  flightBusy_ = true;
  op([weak = weakSelf()] {
    auto self = weak.lock();
    if (!self) return;
    self->releaseFlight();
  });
}

void DecoyFlow::releaseFlight() {
  flightBusy_ = false;
  if (flightQueue_.empty()) return;
  auto next = std::move(flightQueue_.front());
  flightQueue_.erase(flightQueue_.begin());
  // Posted, so a long queue does not nest its operations on one stack.
  postIfAlive(parts_.executor, [weak = weakSelf(), next = std::move(next)]() mutable {
    if (auto self = weak.lock()) self->inFlight(std::move(next));
  });
}

}  // namespace kavri
