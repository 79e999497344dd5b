// Making, changing and removing a drive's decoy drive. Every drive that
// requires a PIN carries one from the start, sealed under a random password,
// so a drive whose user set a decoy password looks the same on disk as one
// whose user did not. Each rewrite makes a fresh, empty decoy image.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FidoKit/PINNormalForm.hpp"
#include "RegistryKit/DecoyFlow.hpp"
#include "RegistryKit/DecoyRegion.hpp"
#include "RegistryKit/DecoySetupError.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri {

namespace {

Outcome<void> failed(std::exception_ptr error) { return Outcome<void>::failure(std::move(error)); }

// Only an unlocked drive's decoy is made, changed or removed: the user
// proved the drive's key for this unlock, and a lock (whatever set it off)
// ends that, for work already under way too.
bool unlocked(const VaultItem& item) {
  const VaultState& s = item.state.get();
  return s.is<VaultState::Unlocked>() || s.is<VaultState::GracePeriod>();
}

Outcome<void> refusedWhileLocked() { return failed(std::make_exception_ptr(DecoySetupError::driveLocked())); }

// Where the real drive is open, which keeps whether a decoy password is set.
std::optional<MountPoint> realMount(const VaultItemPtr& item) {
  if (const auto* open = item->state.get().as<VaultState::Unlocked>()) return open->mountPoint;
  if (const auto* grace = item->state.get().as<VaultState::GracePeriod>()) return grace->mountPoint;
  return std::nullopt;
}

}  // namespace

void DecoyFlow::setPassword(const SecureBytes& password, VaultItemPtr item, Done done) {
  if (!unlocked(*item)) return parts_.executor->post([done = std::move(done)] { done(refusedWhileLocked()); });
  // Typed at the PIN prompt, it is checked in the form the PIN takes.
  auto secret = std::make_shared<SecureBytes>(composedPIN(password));
  inFlight([weak = weakSelf(), secret, item, done = std::move(done)](std::function<void()> release) mutable {
    Done finish = [secret, release = std::move(release), done = std::move(done)](Outcome<void> result) mutable {
      secret->zeroize();
      release();
      done(std::move(result));
    };
    auto self = weak.lock();
    if (!self) return;
    self->rewrite(secret.get(), item, [weak, secret, item, finish](Outcome<void> rewritten) mutable {
      auto live = weak.lock();
      if (!live) return;
      if (!rewritten) return finish(std::move(rewritten));
      live->passwordRewritten(secret, item, std::move(finish));
    });
  });
}

void DecoyFlow::passwordRewritten(std::shared_ptr<SecureBytes> secret, VaultItemPtr item, Done finish) {
  const bool change = registry_.decoyPassword(item->id);
  // Recorded in the real drive before the decoy may take its place.
  registry_.recordDecoyPassword(
      item->id, realMount(item), true,
      [weak = weakSelf(), secret, item, change, finish = std::move(finish)]() mutable {
        auto self = weak.lock();
        if (!self || change) return finish(Outcome<void>::success(Unit{}));
        // The first decoy password: the new, empty decoy opens in place of
        // the real drive for the user to fill. The password is in force
        // either way, and so reported; an opening that fails is told apart,
        // since the real drive has been taken away and nothing replaced it.
        self->open(Secret{SecureBytes(secret->bytes()), false}, item, false,
                   [weak, finish = std::move(finish)](Outcome<void> opened) mutable {
                     if (auto live = weak.lock(); live && !opened) {
                       live->registry_.lastError.set(std::string(RegistryTypes::decoyNotOpenedText));
                     }
                     finish(Outcome<void>::success(Unit{}));
                   });
      });
}

void DecoyFlow::remove(VaultItemPtr item, Done done) {
  if (!unlocked(*item)) return parts_.executor->post([done = std::move(done)] { done(refusedWhileLocked()); });
  inFlight([weak = weakSelf(), item, done = std::move(done)](std::function<void()> release) mutable {
    auto self = weak.lock();
    if (!self) return;
    self->rewrite(nullptr, item,
                  [weak, item, release = std::move(release), done = std::move(done)](Outcome<void> rewritten) mutable {
                    if (auto live = weak.lock(); live && rewritten) {
                      live->registry_.recordDecoyPassword(item->id, realMount(item), false, {});
                    }
                    release();
                    done(std::move(rewritten));
                  });
  });
}

// The header afresh, the checks of the region, and the rebuild under the
// password (a random one when none is given).
void DecoyFlow::rewrite(const SecureBytes* password, VaultItemPtr item, Done done) {
  auto secret = std::make_shared<SecureBytes>(password ? SecureBytes(password->bytes())
                                                       : DecoyVault::randomContainerPassphrase());
  runBlocking(
      parts_.executor, [layout = item->layout] { return HeaderStore::load(layout).header; },
      [weak = weakSelf(), secret, item, done = std::move(done)](Outcome<Header> loaded) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!loaded) {
          secret->zeroize();
          return done(failed(loaded.error()));
        }
        if (!loaded.value().policy.requirePIN) {
          secret->zeroize();
          return done(failed(std::make_exception_ptr(FenwardenError::unwrapFailed())));
        }
        const std::string vaultID = loaded.value().vaultID;
        self->prepareRewrite(item, loaded.value(),
                             [weak, secret, item, vaultID, done = std::move(done)](Outcome<void> prepared) mutable {
                               auto live = weak.lock();
                               if (!live) return;
                               if (!prepared) {
                                 secret->zeroize();
                                 return done(std::move(prepared));
                               }
                               if (!unlocked(*item)) {
                                 secret->zeroize();
                                 return done(refusedWhileLocked());
                               }
                               live->rebuild(std::move(*secret), item, vaultID, std::move(done));
                             });
      });
}

void DecoyFlow::prepareRewrite(VaultItemPtr item, Header header, Done done) {
  lock([weak = weakSelf(), item, vaultID = header.vaultID, done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // A decoy that could not be locked keeps its bands where they are.
    if (self->registry_.mount.get()) return done(failed(std::make_exception_ptr(FenwardenError::volumeBusy())));
    self->checkRegion(std::move(item), std::move(vaultID), std::move(done));
  });
}

void DecoyFlow::checkRegion(VaultItemPtr item, std::string id, Done done) {
  const bool limitFailed = registry_.flag(RegistryTypes::realPartitionLimitFailedKey, id);
  const bool limited = registry_.flag(RegistryTypes::realPartitionLimitedKey, id);
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, root = item->layout.root, id, limitFailed, limited]() -> std::optional<MountPoint> {
        const auto place = DecoyRegion::locate(root, id);
        if (!place) throw DecoySetupError::noDecoyRegion();
        DecoyRegion::requireLinkable(place->bundle);
        if (DecoyVaultStore::regionState(place->bundle, place->start, DecoyVault::reservedBands) ==
                DecoyVaultStore::RegionState::occupiedByVault ||
            limitFailed) {
          throw DecoySetupError::vaultTooFull();
        }
        if (limited) return std::nullopt;
        try {
          return volume->isAttached(place->bundle);
        } catch (...) {
          return std::nullopt;
        }
      },
      [weak = weakSelf(), item, id, done = std::move(done)](Outcome<std::optional<MountPoint>> checked) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!checked) return done(failed(checked.error()));
        auto verdict = [weak, id, done = std::move(done)]() mutable {
          auto live = weak.lock();
          if (!live) return;
          if (live->registry_.flag(RegistryTypes::realPartitionLimitFailedKey, id)) {
            return done(failed(std::make_exception_ptr(DecoySetupError::vaultTooFull())));
          }
          if (live->registry_.flag(RegistryTypes::realPartitionLimitedKey, id)) {
            return done(Outcome<void>::success(Unit{}));
          }
          done(failed(std::make_exception_ptr(DecoySetupError::unlockVaultFirst())));
        };
        if (!checked.value()) return verdict();
        self->registry_.enforceLimit(item, *checked.value(), false, std::move(verdict));
      });
}

void DecoyFlow::rebuild(SecureBytes password, VaultItemPtr item, std::string vaultID, Done done) {
  auto secret = std::make_shared<SecureBytes>(std::move(password));
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, limit = parts_.tools.limitNewImage, root = item->layout.root, vaultID, secret] {
        struct Wipe {
          const SecureBytes& bytes;
          ~Wipe() { bytes.zeroize(); }
        } wipe{*secret};
        const auto place = DecoyRegion::locate(root, vaultID);
        if (!place) throw DecoySetupError::noDecoyRegion();
        DecoyRegion::rebuild(*secret, *place, vaultID, *volume, limit);
      },
      std::move(done));
}

void DecoyFlow::provision(VaultItemPtr item, std::string vaultID, std::function<void()> done) {
  if (!done) done = [] {};
  inFlight([weak = weakSelf(), item, vaultID = std::move(vaultID),
            done = std::move(done)](std::function<void()> release) mutable {
    auto self = weak.lock();
    if (!self) return;
    runBlocking(
        self->parts_.executor,
        [volume = self->parts_.volume, limit = self->parts_.tools.limitNewImage, root = item->layout.root, vaultID] {
          const auto place = DecoyRegion::locate(root, vaultID);
          if (!place) return;
          if (DecoyVaultStore::regionState(place->bundle, place->start, DecoyVault::reservedBands) !=
              DecoyVaultStore::RegionState::empty) {
            return;
          }
          const SecureBytes password = DecoyVault::randomContainerPassphrase();
          DecoyRegion::rebuild(password, *place, vaultID, *volume, limit);
          password.zeroize();
        },
        // A failure is not logged: the region stays empty for the next
        // attempt, and a line about it would tell that a decoy was set up.
        [release = std::move(release), done = std::move(done)](Outcome<void>) mutable {
          release();
          done();
        });
  });
}

}  // namespace kavri
