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
#include "SystemKit/ProcessRunner.hpp"
#include "RegistryKit/DecoyFlow.hpp"
#include "RegistryKit/DecoyRegion.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri {

struct DecoyFlow::Opened {
  DecoyRegion::Place place;
  std::string vaultID;
  std::string label;
  std::optional<DecoyVault::Control> control;
  std::optional<SecureBytes> token;  // the decoy image's token file
  std::optional<SecureBytes> key;    // the control-block key
  bool readOnly = false;

  ~Opened() {
    if (control) control->containerPassphrase.zeroize();
    if (token) token->zeroize();
    if (key) key->zeroize();
  }
};

struct DecoyFlow::Attached {
  std::filesystem::path wrapper;
  WallTime restoreMTime;
  MountPoint mount;
};

void DecoyFlow::open(Secret given, VaultItemPtr item, bool blink, Done done) {
  opening_ = item->id;
  auto secret = std::make_shared<Secret>(std::move(given));
  runBlocking(
      parts_.executor,
      [secret, layout = item->layout] {
        const WipeOnExit wipe{secret->bytes};
        return openRegion(*secret, layout);
      },
      [weak = weakSelf(), blink, done = std::move(done)](Outcome<std::shared_ptr<Opened>> opened) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!opened) {
          self->finishOpening();
          return done(Outcome<void>::failure(opened.error()));
        }
        self->regionOpened(opened.value(), blink, std::move(done));
      });
}

void DecoyFlow::regionOpened(std::shared_ptr<Opened> opened, bool blink, Done done) {
  auto next = [weak = weakSelf(), opened, done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->detachReal(std::move(opened), std::move(done));
  };
  if (!blink) return next();
  // The touch is shown, not required: the decoy opens whatever the wait
  // ends with, as a real unlock would look to an onlooker.
  const UserInterface& ui = parts_.ui;
  ui.pin->showWaitingForTouch(opened->label, PINPurpose::unlock);
  parts_.tools.awaitTouch(30.0, parts_.executor, [pin = ui.pin, next = std::move(next)]() mutable {
    pin->dismiss();
    next();
  });
}

void DecoyFlow::detachReal(std::shared_ptr<Opened> opened, Done done) {
  // A lock trigger came during the touch wait: nothing is detached yet, so
  // the decoy simply does not open.
  if (lockPending_) {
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
      [weak = weakSelf(), opened, done = std::move(done)](Outcome<void> detached) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!detached) {
          self->finishOpening();
          return done(Outcome<void>::failure(detached.error()));
        }
        const std::string vaultID = opened->vaultID;
        self->settleReal(vaultID, [weak, opened, done = std::move(done)]() mutable {
          auto live = weak.lock();
          if (!live) return;
          live->registry_.makeWayForAttach([weak, opened, done = std::move(done)]() mutable {
            auto next = weak.lock();
            if (!next) return;
            // A lock trigger came while the real drive settled: the decoy
            // does not open, as before the real drive was detached.
            if (next->lockPending_) {
              next->finishOpening();
              return done(Outcome<void>::success(Unit{}));
            }
            next->attachWrapper(std::move(opened), std::move(done));
          });
        });
      });
}

// The real drive's own lock, set off by its volume going, detaches by the
// loop device and the place it recorded at its unlock; the system hands both
// out again, to the decoy attached next. So that lock runs to its end first,
// while they still name nothing.
void DecoyFlow::settleReal(const std::string& vaultID, std::function<void()> next) {
  const auto holdsMount = [](const VaultState& s) {
    return s.is<VaultState::Unlocked>() || s.is<VaultState::GracePeriod>() || s.is<VaultState::Detaching>() ||
           s.is<VaultState::ForceDetaching>() || s.is<VaultState::LockPending>();
  };
  VaultItemPtr real;
  for (const auto& item : registry_.drives()) {
    if (item->id == vaultID) real = item;
  }
  if (!real || !holdsMount(real->state.get())) return next();
  real->coordinator()->send(VaultEvent::ExternallyUnmounted{});
  auto watch = std::make_shared<Subscription>();
  auto pending = std::make_shared<std::function<void()>>(std::move(next));
  *watch = real->state.subscribe([watch, pending, holdsMount](const VaultState& state) {
    if (holdsMount(state) || !*pending) return;
    auto go = std::exchange(*pending, nullptr);
    watch->reset();
    go();
  });
  // Told at once when it had settled already: the handle set after that is
  // dropped too.
  if (!*pending) watch->reset();
}

void DecoyFlow::attachWrapper(std::shared_ptr<Opened> opened, Done done) {
  opened->readOnly = registry_.flag(RegistryTypes::realPartitionLimitFailedKey, opened->vaultID);
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, enforce = parts_.tools.enforce, opened, main = WeakExecutor(parts_.executor),
       notifier = parts_.ui.notifier] {
        // Told as the drive's own unlock tells it, under the drive's name.
        const ProcessRunner::ServiceWaitScope scope([main, notifier, label = opened->label](int secondsLeft) {
          postIfAlive(main, [notifier, label, secondsLeft] {
            notifier->post(VaultNotice::WaitingForDiskService{false, secondsLeft}, label);
          });
        });
        return attachNow(*opened, *volume, enforce);
      },
      [weak = weakSelf(), opened, done = std::move(done)](Outcome<Attached> attached) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!attached) {
          self->finishOpening();
          return done(Outcome<void>::failure(attached.error()));
        }
        const Attached& a = attached.value();
        Session session{opened->place.bundle, opened->place.start, opened->control->bandIndices,
                        a.wrapper,           a.restoreMTime,       *opened->key,
                        opened->vaultID};
        opened->key.reset();
        self->publish(std::move(opened), std::move(session), a.mount, std::move(done));
      });
}

DecoyFlow::Attached DecoyFlow::attachNow(
    const Opened& opened, VolumeManager& volume,
    const std::function<ContainerLimit::Extent(const std::string&, std::int64_t)>& enforce) {
  const auto& place = opened.place;
  const auto slots = std::make_pair(place.start, place.start + DecoyVault::reservedBands);
  Attached a;
  a.restoreMTime = DecoyVaultStore::neighbourMTime(place.bundle, slots);
  a.wrapper = DecoyVaultStore::assembleWrapper(place.bundle, place.start, opened.control->bandIndices,
                                               opened.token->bytes(), place.layout.bandSize, place.layout.totalBytes,
                                               DecoyVaultStore::wrapperRoot());
  try {
    a.mount = volume.attach(a.wrapper, std::nullopt, opened.control->containerPassphrase, opened.readOnly);
  } catch (...) {
    DecoyVaultStore::teardown(a.wrapper, place.bundle, place.start,
                              static_cast<std::int64_t>(opened.control->bandIndices.size()), a.restoreMTime);
    throw;
  }
  // The decoy's own file system must stay within what its slots hold (and
  // before the region). Best effort.
  if (!opened.readOnly) {
    if (const auto end = RegistryTypes::decoyContainerEnd(place.layout, place.start)) {
      try {
        enforce(a.mount.path.string(), *end);
      } catch (...) {
      }
    }
  }
  return a;
}

void DecoyFlow::publish(std::shared_ptr<Opened> opened, Session session, MountPoint mount, Done done) {
  if (lockPending_) {
    // Closed again before anyone saw it; if it cannot come off, it is shown
    // as open so the user can lock it.
    close(session, mount,
          [weak = weakSelf(), session, mount, done = std::move(done)](std::optional<FenwardenError> failure) mutable {
            auto self = weak.lock();
            if (!self) return;
            if (failure) {
              self->session_ = session;
              self->registry_.mount.set(mount);
            }
            self->finishOpening();
            done(Outcome<void>::success(Unit{}));
          });
    return;
  }
  session_ = std::move(session);
  registry_.mount.set(mount);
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

void DecoyFlow::finishOpening() {
  opening_.reset();
  if (!lockPending_) return;
  lockPending_ = false;
  runLocked();
}

// The header afresh, the region, the control block opened with the key
// (derived from the password unless it was given), and the sealed token
// opened under the same key.
std::shared_ptr<DecoyFlow::Opened> DecoyFlow::openRegion(const Secret& secret, const VaultLayout& layout) {
  auto opened = std::make_shared<Opened>();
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
