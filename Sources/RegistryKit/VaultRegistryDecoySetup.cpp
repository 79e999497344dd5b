// Making, changing and removing a drive's decoy drive. Every drive that
// requires a PIN carries one from the start, sealed under a random password,
// so a drive whose user set a decoy password looks the same on disk as one
// whose user did not. Each rewrite makes a fresh, empty decoy image.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FidoKit/PINNormalForm.hpp"
#include "RegistryKit/DecoyRegion.hpp"
#include "RegistryKit/DecoySetupError.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

using Done = std::function<void(Outcome<void>)>;

Outcome<void> failed(std::exception_ptr error) { return Outcome<void>::failure(std::move(error)); }

}  // namespace

void VaultRegistry::setDecoyPassword(const SecureBytes& password, VaultItemPtr item, Done done) {
  // Typed at the PIN prompt, it is checked in the form the PIN takes.
  auto secret = std::make_shared<SecureBytes>(composedPIN(password));
  inDecoyFlight([weak = weak_from_this(), secret, item, done = std::move(done)](std::function<void()> release) mutable {
    auto finish = [secret, release = std::move(release), done = std::move(done)](Outcome<void> result) mutable {
      secret->zeroize();
      release();
      done(std::move(result));
    };
    auto r = weak.lock();
    if (!r) return;
    r->rewriteDecoy(secret.get(), item, [weak, secret, item, finish](Outcome<void> rewritten) mutable {
      auto s = weak.lock();
      if (!s) return;
      if (!rewritten) return finish(std::move(rewritten));
      const bool change = s->isDecoyPasswordConfigured(item->id);
      s->parts_.settings->setBoolean(std::string(decoyPasswordConfiguredKey) + item->id, true);
      if (change) return finish(Outcome<void>::success(Unit{}));
      // The first decoy password: the new, empty decoy opens in place of the
      // real drive for the user to fill. The password is in force either
      // way, and so reported; an opening that fails is told apart, since the
      // real drive has been taken away and nothing replaced it.
      s->mountDecoy(DecoySecret{SecureBytes(secret->bytes()), false}, item, false,
                    [weak, finish = std::move(finish)](Outcome<void> opened) mutable {
                      if (auto t = weak.lock(); t && !opened) {
                        t->lastError.set(std::string(decoyNotOpenedText));
                      }
                      finish(Outcome<void>::success(Unit{}));
                    });
    });
  });
}

void VaultRegistry::removeDecoy(VaultItemPtr item, Done done) {
  inDecoyFlight([weak = weak_from_this(), item, done = std::move(done)](std::function<void()> release) mutable {
    auto r = weak.lock();
    if (!r) return;
    r->rewriteDecoy(nullptr, item,
                    [weak, item, release = std::move(release), done = std::move(done)](Outcome<void> rewritten) mutable {
                      if (auto s = weak.lock(); s && rewritten) {
                        s->parts_.settings->remove(std::string(decoyPasswordConfiguredKey) + item->id);
                      }
                      release();
                      done(std::move(rewritten));
                    });
  });
}

// The header afresh, the checks of the region, and the rebuild under the
// password (a random one when none is given).
void VaultRegistry::rewriteDecoy(const SecureBytes* password, VaultItemPtr item, Done done) {
  auto secret = std::make_shared<SecureBytes>(password ? SecureBytes(password->bytes())
                                                       : DecoyVault::randomContainerPassphrase());
  runBlocking(
      parts_.executor, [layout = item->layout] { return HeaderStore::load(layout).header; },
      [weak = weak_from_this(), secret, item, done = std::move(done)](Outcome<Header> loaded) mutable {
        auto r = weak.lock();
        if (!r) return;
        if (!loaded) {
          secret->zeroize();
          return done(failed(loaded.error()));
        }
        if (!loaded.value().policy.requirePIN) {
          secret->zeroize();
          return done(failed(std::make_exception_ptr(FenwardenError::unwrapFailed())));
        }
        const std::string vaultID = loaded.value().vaultID;
        r->prepareDecoyRewrite(item, loaded.value(),
                               [weak, secret, item, vaultID, done = std::move(done)](Outcome<void> prepared) mutable {
                                 auto s = weak.lock();
                                 if (!s) return;
                                 if (!prepared) {
                                   secret->zeroize();
                                   return done(std::move(prepared));
                                 }
                                 s->rebuildDecoy(std::move(*secret), item, vaultID, std::move(done));
                               });
      });
}

void VaultRegistry::prepareDecoyRewrite(VaultItemPtr item, Header header, Done done) {
  lockDecoy([weak = weak_from_this(), item, header = std::move(header), done = std::move(done)]() mutable {
    auto r = weak.lock();
    if (!r) return;
    // A decoy that could not be locked keeps its bands where they are.
    if (r->decoyMount.get()) return done(failed(std::make_exception_ptr(FenwardenError::volumeBusy())));
    const std::string id = header.vaultID;
    const bool limitFailed = r->flag(realPartitionLimitFailedKey, id);
    const bool limited = r->flag(realPartitionLimitedKey, id);
    runBlocking(
        r->parts_.executor,
        [volume = r->parts_.volume, root = item->layout.root, id, limitFailed, limited]() -> std::optional<MountPoint> {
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
        [weak, item, id, done = std::move(done)](Outcome<std::optional<MountPoint>> checked) mutable {
          auto s = weak.lock();
          if (!s) return;
          if (!checked) return done(failed(checked.error()));
          auto verdict = [weak, id, done = std::move(done)]() mutable {
            auto t = weak.lock();
            if (!t) return;
            if (t->flag(realPartitionLimitFailedKey, id)) {
              return done(failed(std::make_exception_ptr(DecoySetupError::vaultTooFull())));
            }
            if (t->flag(realPartitionLimitedKey, id)) return done(Outcome<void>::success(Unit{}));
            done(failed(std::make_exception_ptr(DecoySetupError::unlockVaultFirst())));
          };
          if (!checked.value()) return verdict();
          s->enforceRealPartitionLimit(item, *checked.value(), false, std::move(verdict));
        });
  });
}

void VaultRegistry::rebuildDecoy(SecureBytes password, VaultItemPtr item, std::string vaultID, Done done) {
  auto secret = std::make_shared<SecureBytes>(std::move(password));
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, limit = tools().limitNewImage, root = item->layout.root, vaultID, secret] {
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

void VaultRegistry::provisionDecoy(VaultItemPtr item, std::string vaultID, std::function<void()> done) {
  if (!done) done = [] {};
  inDecoyFlight([weak = weak_from_this(), item, vaultID = std::move(vaultID),
                 done = std::move(done)](std::function<void()> release) mutable {
    auto r = weak.lock();
    if (!r) return;
    runBlocking(
        r->parts_.executor,
        [volume = r->parts_.volume, limit = r->tools().limitNewImage, root = item->layout.root, vaultID] {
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
