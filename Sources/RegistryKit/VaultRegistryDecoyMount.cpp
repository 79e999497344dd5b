// Opening a decoy drive in place of the real one: its control block gives
// the decoy image's passphrase and band list, a wrapper bundle links those
// bands out of the real image, and the wrapper is attached as "KAVRI" where
// the real drive would be. The real container and the placeholder leave
// first; the decoy counts as opening from the first step, so neither the
// placeholder nor a lock trigger slips in before it is published.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "RegistryKit/DecoyRegion.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

struct VaultRegistry::DecoyOpened {
  DecoyRegion::Place place;
  std::string vaultID;
  std::string label;
  std::optional<DecoyVault::Control> control;
  std::optional<SecureBytes> token;  // the decoy image's token file
  std::optional<SecureBytes> key;    // the control-block key
  bool readOnly = false;

  ~DecoyOpened() {
    if (control) control->containerPassphrase.zeroize();
    if (token) token->zeroize();
    if (key) key->zeroize();
  }
};

void VaultRegistry::mountDecoy(DecoySecret given, VaultItemPtr item, bool blink,
                               std::function<void(Outcome<void>)> done) {
  decoyOpening_ = item->id;
  auto secret = std::make_shared<DecoySecret>(std::move(given));
  runBlocking(
      parts_.executor,
      [secret, layout = item->layout] {
        struct Wipe {
          const SecureBytes& bytes;
          ~Wipe() { bytes.zeroize(); }
        } wipe{secret->bytes};
        return openDecoyRegion(*secret, layout);
      },
      [weak = weak_from_this(), item, blink, done = std::move(done)](
          Outcome<std::shared_ptr<DecoyOpened>> opened) mutable {
        auto r = weak.lock();
        if (!r) return;
        if (!opened) {
          r->finishOpening();
          return done(Outcome<void>::failure(opened.error()));
        }
        auto next = [weak, item, opened = opened.value(), done = std::move(done)]() mutable {
          auto s = weak.lock();
          if (!s) return;
          s->mountDecoyAttach(std::move(opened), item, std::move(done));
        };
        if (!blink) return next();
        // The touch is shown, not required: the decoy opens whatever the
        // wait ends with, as a real unlock would look to an onlooker.
        const UserInterface& ui = r->parts_.ui;
        ui.pin->showWaitingForTouch(opened.value()->label, PINPurpose::unlock);
        r->tools().awaitTouch(30.0, r->parts_.executor, [pin = ui.pin, next = std::move(next)]() mutable {
          pin->dismiss();
          next();
        });
      });
}

void VaultRegistry::mountDecoyAttach(std::shared_ptr<DecoyOpened> opened, VaultItemPtr item,
                                     std::function<void(Outcome<void>)> done) {
  // A lock trigger came during the touch wait: nothing is detached yet, so
  // the decoy simply does not open.
  if (decoyLockPending_) {
    finishOpening();
    return done(Outcome<void>::success(Unit{}));
  }
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, bundle = opened->place.bundle] {
        std::optional<MountPoint> real;
        try {
          real = volume->isAttached(bundle);
        } catch (...) {
        }
        if (real) volume->detach(*real, false);
      },
      [weak = weak_from_this(), opened, item, done = std::move(done)](Outcome<void> detached) mutable {
        auto r = weak.lock();
        if (!r) return;
        if (!detached) {
          r->finishOpening();
          return done(Outcome<void>::failure(detached.error()));
        }
        auto attach = [weak, opened, item, done = std::move(done)]() mutable {
          auto s = weak.lock();
          if (!s) return;
          opened->readOnly = s->flag(realPartitionLimitFailedKey, opened->vaultID);
          struct Attached {
            std::filesystem::path wrapper;
            WallTime restoreMTime;
            MountPoint mount;
          };
          runBlocking(
              s->parts_.executor,
              [volume = s->parts_.volume, enforce = s->tools().enforce, opened]() {
                const auto& place = opened->place;
                const auto slots = std::make_pair(place.start, place.start + DecoyVault::reservedBands);
                Attached a;
                a.restoreMTime = DecoyVaultStore::neighbourMTime(place.bundle, slots);
                a.wrapper =
                    DecoyVaultStore::assembleWrapper(place.bundle, place.start, opened->control->bandIndices,
                                                     opened->token->bytes(), place.layout.bandSize,
                                                     place.layout.totalBytes, DecoyVaultStore::wrapperRoot());
                try {
                  a.mount = volume->attach(a.wrapper, std::nullopt, opened->control->containerPassphrase,
                                           opened->readOnly);
                } catch (...) {
                  DecoyVaultStore::teardown(a.wrapper, place.bundle, place.start,
                                            static_cast<std::int64_t>(opened->control->bandIndices.size()),
                                            a.restoreMTime);
                  throw;
                }
                // The decoy's own file system must stay within what its
                // slots hold (and before the region). Best effort.
                if (!opened->readOnly) {
                  if (const auto end = decoyContainerEnd(place.layout, place.start)) {
                    try {
                      enforce(a.mount.path.string(), *end);
                    } catch (...) {
                    }
                  }
                }
                return a;
              },
              [weak, opened, item, done = std::move(done)](Outcome<Attached> attached) mutable {
                auto live = weak.lock();
                if (!live) return;
                if (!attached) {
                  live->finishOpening();
                  return done(Outcome<void>::failure(attached.error()));
                }
                const Attached& a = attached.value();
                DecoySession session{opened->place.bundle, opened->place.start, opened->control->bandIndices,
                                     a.wrapper,           a.restoreMTime,       *opened->key,
                                     opened->vaultID};
                opened->key.reset();
                live->publishDecoy(std::move(opened), std::move(session), attached.value().mount, item,
                                   std::move(done));
              });
        };
        r->makeWayForAttach(std::move(attach));
      });
}

void VaultRegistry::publishDecoy(std::shared_ptr<DecoyOpened> opened, DecoySession session, MountPoint mount,
                                 VaultItemPtr /*item*/, std::function<void(Outcome<void>)> done) {
  if (decoyLockPending_) {
    // Closed again before anyone saw it; if it cannot come off, it is shown
    // as open so the user can lock it.
    closeDecoy(session, mount,
               [weak = weak_from_this(), session, mount,
                done = std::move(done)](std::optional<FenwardenError> failure) mutable {
      auto r = weak.lock();
      if (!r) return;
      if (failure) {
        r->decoySession_ = session;
        r->decoyMount.set(mount);
      }
      r->finishOpening();
      done(Outcome<void>::success(Unit{}));
    });
    return;
  }
  decoySession_ = std::move(session);
  decoyMount.set(mount);
  finishOpening();
  const UserInterface& ui = parts_.ui;
  ui.desktop->openVolume(mount.path.string());
  runBlocking(
      parts_.executor, [volume = parts_.volume, mount] { return volume->checkAfterForcedEject(mount); },
      [notifier = ui.notifier, label = opened->label](Outcome<std::optional<bool>> verdict) {
        if (verdict && verdict.value() && !*verdict.value()) {
          notifier->post(VaultNotice::FilesystemNeedsRepair{}, label);
        }
      });
  done(Outcome<void>::success(Unit{}));
}

void VaultRegistry::finishOpening() {
  decoyOpening_.reset();
  if (!decoyLockPending_) return;
  decoyLockPending_ = false;
  runDecoyLocked();
}

// The header afresh, the region, the control block opened with the key
// (derived from the password unless it was given), and the sealed token
// opened under the same key.
std::shared_ptr<VaultRegistry::DecoyOpened> VaultRegistry::openDecoyRegion(const DecoySecret& secret,
                                                                           const VaultLayout& layout) {
  auto opened = std::make_shared<DecoyOpened>();
  std::vector<std::uint8_t> block;
  try {
    const Header header = HeaderStore::load(layout).header;
    opened->vaultID = header.vaultID;
    opened->label = header.label;
    const auto place = DecoyRegion::locate(layout.root, header.vaultID);
    if (!place) throw FenwardenError::unwrapFailed();
    opened->place = *place;
    block = DecoyVaultStore::readControlBlock(place->bundle, place->start);
  } catch (const FenwardenError&) {
    throw FenwardenError::unwrapFailed();
  } catch (...) {
    throw FenwardenError::unwrapFailed();
  }
  DecoyRegion::requireLinkable(opened->place.bundle);
  opened->key = secret.isKey ? SecureBytes(secret.bytes.bytes())
                             : DecoyVault::containerKey(secret.bytes, opened->vaultID, DecoyVault::pbkdf2Iterations);
  opened->control.emplace(DecoyVault::openControlBlock(block, *opened->key, opened->vaultID));

  const auto sealed = DecoyVaultStore::readEncryptedToken(opened->place.bundle, opened->place.start,
                                                          DecoyVaultStore::sealedTokenLength);
  Crypto::GCMBox box;
  box.nonce.assign(sealed.begin(), sealed.begin() + 12);
  box.ciphertextAndTag.assign(sealed.begin() + 12, sealed.end());
  const SecureBytes padded = Crypto::gcmOpen(*opened->key, box, Crypto::utf8(opened->vaultID));
  const auto length = std::min<std::int64_t>(opened->control->tokenLength, static_cast<std::int64_t>(padded.size()));
  opened->token = SecureBytes(padded.bytes().first(static_cast<std::size_t>(length)));
  padded.zeroize();
  return opened;
}

}  // namespace kavri
