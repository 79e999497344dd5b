// The decoy drive's entry points: the decoy check of a typed PIN, the
// decoy's lock, and the gate that keeps its operations one at a time.
//
// A typed PIN is tried as the decoy password first, so a decoy password
// never reaches the key (where it would cost one of the PIN's tries).
#include <algorithm>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FidoKit/PINNormalForm.hpp"
#include "RegistryKit/DecoyRegion.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

// The bytes at the end of an image that its backup partition table may
// occupy: they lie outside its container, in the image's last band(s).
constexpr std::int64_t tableReserve = 1048576;

}  // namespace

std::optional<std::int64_t> VaultRegistry::decoyContainerEnd(const SparsebundleLayout& layout, std::int64_t start) {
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
  return flag(decoyPasswordConfiguredKey, vaultID);
}

bool VaultRegistry::matchesDecoyPassword(const SecureBytes& pin, const std::filesystem::path& vaultRoot) {
  const auto key = decoyKey(pin, vaultRoot);
  if (key) key->zeroize();
  return key.has_value();
}

std::optional<SecureBytes> VaultRegistry::decoyKey(const SecureBytes& pin, const std::filesystem::path& vaultRoot) {
  if (pin.size() == 0) return std::nullopt;
  try {
    const Header header = HeaderStore::load(VaultLayout{vaultRoot}).header;
    if (!header.policy.requirePIN) return std::nullopt;
    const auto place = DecoyRegion::locate(vaultRoot, header.vaultID);
    if (!place) return std::nullopt;
    const auto block = DecoyVaultStore::readControlBlock(place->bundle, place->start);
    const auto opens = [&](const SecureBytes& password) -> std::optional<SecureBytes> {
      SecureBytes key = DecoyVault::containerKey(password, header.vaultID, DecoyVault::pbkdf2Iterations);
      try {
        DecoyVault::openControlBlock(block, key, header.vaultID).containerPassphrase.zeroize();
      } catch (...) {
        key.zeroize();
        return std::nullopt;
      }
      return key;
    };
    // A password is set in normal form C; one set before that was kept as
    // typed, and still opens its decoy typed the same way.
    const SecureBytes composed = composedPIN(pin);
    auto key = opens(composed);
    if (!key && composed != pin) key = opens(pin);
    composed.zeroize();
    return key;
  } catch (...) {
    return std::nullopt;
  }
}

void VaultRegistry::tryUnlockDecoy(SecureBytes pin, VaultItemPtr item, std::function<void(bool)> answer) {
  // While a decoy drive is open (or opening) every PIN goes to the real
  // unlock; a drive without a PIN has no decoy, and no file is read.
  if (!item->header.policy.requirePIN || decoyMount.get() || decoySession_ || decoyOpening_) {
    pin.zeroize();
    return answer(false);
  }
  auto offered = std::make_shared<SecureBytes>(std::move(pin));
  runBlocking(
      parts_.executor,
      [matches = parts_.decoy.matches, offered, root = item->layout.root] {
        auto key = matches(*offered, root);
        offered->zeroize();
        return key;
      },
      [weak = weak_from_this(), item, answer = std::move(answer)](Outcome<std::optional<SecureBytes>> matched) mutable {
        auto r = weak.lock();
        if (!r || !matched || !matched.value()) {
          if (matched && matched.value()) matched.value()->zeroize();
          return answer(false);
        }
        // It was the decoy password, but the quit began meanwhile: nothing
        // opens, and the PIN reaches no key either.
        if (r->quitting()) {
          matched.value()->zeroize();
          return answer(true);
        }
        // The key the check derived opens the decoy: it is not derived again.
        auto key = std::make_shared<SecureBytes>(std::move(*matched.value()));
        if (r->parts_.decoy.open) {
          return r->parts_.decoy.open(std::move(*key), item, [answer = std::move(answer)] { answer(true); });
        }
        r->inDecoyFlight([weak, key, item, answer = std::move(answer)](std::function<void()> release) mutable {
          auto s = weak.lock();
          // A decoy opened while this one waited: the PIN was the decoy
          // password all the same and must not reach the key.
          if (!s || s->decoyMount.get() || s->decoyOpening_) {
            key->zeroize();
            release();
            return answer(true);
          }
          DecoySecret secret{SecureBytes(key->bytes()), true};
          key->zeroize();
          s->mountDecoy(std::move(secret), item, true,
                        [weak, release = std::move(release), answer = std::move(answer)](Outcome<void> opened) mutable {
                          auto live = weak.lock();
                          // Nothing is logged: a line about this opening
                          // would tell that there is a decoy at all.
                          if (live && !opened) {
                            AlertRequest alert;
                            alert.title = "Unlock failed";
                            alert.message = "Couldn’t open the drive. Try again.";
                            live->parts_.ui.alerts->present(std::move(alert), [](std::size_t) {});
                          }
                          release();
                          answer(true);
                        });
        });
      });
}

void VaultRegistry::lockDecoy(std::function<void()> done) {
  if (!done) done = [] {};
  // A lock that arrives while a decoy is being opened is kept and honoured
  // before that decoy is published.
  if (decoyOpening_) {
    decoyLockPending_ = true;
    decoyLockWaiters_.push_back(std::move(done));
    return;
  }
  if (!decoyMount.get() || !decoySession_) return done();
  decoyLockWaiters_.push_back(std::move(done));
  if (decoyClosing_) return;
  decoyClosing_ = true;
  closeDecoy(*decoySession_, *decoyMount.get(),
             [weak = weak_from_this(), vaultID = decoySession_->vaultID](std::optional<FenwardenError> failure) {
    auto r = weak.lock();
    if (!r) return;
    r->decoyClosing_ = false;
    if (!failure) {
      r->decoyMount.set(std::nullopt);
      r->decoySession_.reset();
    } else {
      r->tellDecoyNotLocked(vaultID, *failure);
    }
    r->runDecoyLocked();
  });
}

// After a close (or a lock that found nothing to close): the waiting lock
// callers go on, and the first drive gets its placeholder back.
void VaultRegistry::runDecoyLocked() {
  auto waiting = std::exchange(decoyLockWaiters_, {});
  auto callWaiting = [waiting = std::move(waiting)] {
    for (const auto& w : waiting) w();
  };
  const auto& list = vaults.get();
  if (decoyMount.get() || list.empty() || !list.front()->state.get().is<VaultState::Locked>()) return callWaiting();
  ensurePlaceholderAttached(list.front(), std::move(callWaiting));
}

void VaultRegistry::inDecoyFlight(std::function<void(std::function<void()> release)> op) {
  if (decoyFlightBusy_) {
    decoyFlightQueue_.push_back(std::move(op));
    return;
  }
  decoyFlightBusy_ = true;
  op([weak = weak_from_this()] {
    auto r = weak.lock();
    if (!r) return;
    r->decoyFlightBusy_ = false;
    if (r->decoyFlightQueue_.empty()) return;
    auto next = std::move(r->decoyFlightQueue_.front());
    r->decoyFlightQueue_.erase(r->decoyFlightQueue_.begin());
    // Posted, so a long queue does not nest its operations on one stack.
    postIfAlive(r->parts_.executor, [weak, next = std::move(next)]() mutable {
      if (auto s = weak.lock()) s->inDecoyFlight(std::move(next));
    });
  });
}

}  // namespace kavri
