// The unlock road of the coordinator: derive the key's secret, unwrap the
// master key, attach the image; and the two roads that bypass the key (a
// newly created drive, the recovery phrase).
#include <algorithm>
#include <atomic>

#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/ErrorText.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "VaultKit/VaultCoordinator.hpp"

namespace kavri {

namespace {

// A failure as the state machine carries it: a FenwardenError as it is,
// anything else as `otherwise`.
FenwardenError asFenwardenError(const std::exception_ptr& error, const FenwardenError& otherwise) {
  try {
    std::rethrow_exception(error);
  } catch (const FenwardenError& e) {
    return e;
  } catch (...) {
    return otherwise;
  }
}

std::vector<FidoProvider::Candidate> candidatesOf(const Header& header) {
  std::vector<FidoProvider::Candidate> out;
  for (const Unlocker& u : header.fidoUnlockers()) {
    if (!u.credentialID || !u.salt) continue;
    auto credential = Base64URL::decode(*u.credentialID);
    auto salt = Base64URL::decode(*u.salt);
    if (!credential || !salt) continue;
    out.push_back({u.id, std::move(*credential), std::move(*salt)});
  }
  return out;
}

}  // namespace

void VaultCoordinator::performDeriveAndUnwrap() {
  // The header is read again (a key may have been added since the item was
  // made); reading can fall back to the keychain, so it runs off the actor.
  runBlocking(
      executor_,
      [layout = layout_, stored = header_] {
        try {
          return HeaderStore::load(layout).header;
        } catch (...) {
          return stored;
        }
      },
      [self = shared_from_this()](Outcome<Header> loaded) {
        Header header = loaded ? std::move(loaded).value() : self->header_;
        const bool requirePIN = header.policy.requirePIN;
        auto candidates = candidatesOf(header);
        self->fido_->deriveFirstMatching(std::string(Header::rpID), std::move(candidates), requirePIN, self->executor_,
                                         [self, header = std::move(header)](Outcome<FidoProvider::UnlockerSecret> d) {
                                           self->unwrapWith(header, std::move(d));
                                         });
      });
}

void VaultCoordinator::unwrapWith(const Header& header, Outcome<FidoProvider::UnlockerSecret> derived) {
  if (!derived) {
    handle(VaultEvent::AssertionFailed{asFenwardenError(derived.error(), FenwardenError::unwrapFailed())});
    return;
  }
  auto [unlockerID, secret] = std::move(derived).value();
  auto unlocker = std::find_if(header.unlockers.begin(), header.unlockers.end(),
                               [&](const Unlocker& u) { return u.id == unlockerID; });
  if (unlocker == header.unlockers.end()) {
    secret.zeroize();
    handle(VaultEvent::AssertionFailed{FenwardenError::credentialNotOnThisKey()});
    return;
  }
  auto key = Outcome<SecureBytes>::capture([&] { return VaultCrypto::unwrapVMK(*unlocker, secret, header.vaultID); });
  secret.zeroize();
  if (!key) {
    handle(VaultEvent::AssertionFailed{asFenwardenError(key.error(), FenwardenError::unwrapFailed())});
    return;
  }
  storeVMK(std::move(key).value());
}

// A key that arrives after the unlock was abandoned (the key was pulled while
// the user was to touch it) is wiped at once and leaves no trace.
void VaultCoordinator::storeVMK(SecureBytes key) {
  if (!state_.is<VaultState::AwaitingTouch>()) {
    key.zeroize();
    return;
  }
  holdKey(std::move(key));
  handle(VaultEvent::AssertionSucceeded{});
}

void VaultCoordinator::performMount() {
  if (!vmk_) {
    sendLater(VaultEvent::MountFailed{FenwardenError::unwrapFailed()});
    return;
  }
  SecureBytes passphrase = KeyHierarchy::passphrase(*vmk_);
  // The attach waits for the owner's word and for a set-up begun meanwhile,
  // whichever comes last.
  struct Waits {
    std::atomic<bool> ownerDone{false};
    std::atomic<bool> setUpBegun{false};
    std::atomic<int> open{1};
  };
  auto waits = std::make_shared<Waits>();
  auto release = [self = shared_from_this(), passphrase, waits] {
    if (waits->open.fetch_sub(1) == 1) self->attach(passphrase);
  };
  auto proceed = [release, waits] {
    if (!waits->ownerDone.exchange(true)) release();
  };
  if (!beforeMount_) {
    executor_->post(std::move(proceed));
    return;
  }
  // A repair sets the image up its own way; so does an owner's word that
  // came first.
  // Called from the owner's thread: the set-up starts on the coordinator's.
  auto meanwhile = [on = WeakExecutor(executor_), volume = volume_, bundle = layout_.containerURL(), passphrase,
                    readOnly = readOnly_, repair = repair_, waits, release] {
    if (repair || waits->ownerDone.load() || waits->setUpBegun.exchange(true)) return;
    waits->open.fetch_add(1);
    const bool posted = postIfAlive(on, [on, volume, bundle, passphrase, readOnly, release] {
      const auto executor = on.lock();
      if (!executor) return;
      runBlocking(
          executor,
          [volume, bundle, passphrase, readOnly] {
            // The passphrase's storage is the attach's too, which wipes it.
            volume->attachUnmounted(bundle, passphrase, readOnly);
          },
          [release](Outcome<void>) { release(); });
    });
    if (!posted) waits->open.fetch_sub(1);
  };
  beforeMount_([on = WeakExecutor(executor_), proceed = std::move(proceed)] { postIfAlive(on, proceed); },
               std::move(meanwhile));
}

void VaultCoordinator::attach(SecureBytes passphrase) {
  const bool repair = std::exchange(repair_, false);
  runBlocking(
      executor_,
      [volume = volume_, bundle = layout_.containerURL(), passphrase, readOnly = readOnly_, repair] {
        struct Wipe {
          const SecureBytes& secret;
          ~Wipe() { secret.zeroize(); }
        } wipe{passphrase};
        if (repair) return volume->repairAndAttach(bundle, passphrase);
        return volume->attach(bundle, std::nullopt, passphrase, readOnly);
      },
      [self = shared_from_this(), repair](Outcome<MountPoint> attached) {
        if (!attached) {
          const auto error = attached.error();
          self->handle(
              VaultEvent::MountFailed{asFenwardenError(error, FenwardenError::hdiutilFailure(-1, errorText(error)))});
          return;
        }
        const MountPoint mp = attached.value();
        self->recordMount(mp);
        self->handle(VaultEvent::Mounted{mp});
        // Said after the unlock's own notice, in its place.
        if (repair) self->notify_(VaultNotice::Repaired{});
        if (mp.latestChangesHidden) self->notify_(VaultNotice::LatestChangesHidden{});
        runBlocking(
            self->executor_, [volume = self->volume_, mp] { return volume->checkAfterForcedEject(mp); },
            [self](Outcome<std::optional<bool>> checked) {
              if (checked && checked.value() == false) self->notify_(VaultNotice::FilesystemNeedsRepair{});
            });
      });
}

void VaultCoordinator::mountNewlyCreated(SecureBytes vmk, Done done) {
  post(
      [vmk = std::move(vmk)](VaultCoordinator& c) mutable {
        if (!c.state_.is<VaultState::Locked>()) {
          vmk.zeroize();
          return;
        }
        c.holdKey(std::move(vmk));
        c.changeStateDirectly(VaultState::Mounting{});
        c.performMount();
      },
      std::move(done));
}

void VaultCoordinator::unlockWithRecovery(SecureBytes entropy, Done done, bool repair) {
  post(
      [entropy = std::move(entropy), repair](VaultCoordinator& c) {
        struct Wipe {
          const SecureBytes& secret;
          ~Wipe() { secret.zeroize(); }
        } wipe{entropy};
        if (!c.state_.is<VaultState::Locked>()) return;
        const auto recovery = c.header_.recoveryUnlocker();
        if (!recovery) return;
        auto key = Outcome<SecureBytes>::capture(
            [&] { return VaultCrypto::unwrapVMKWithRecovery(*recovery, entropy, c.header_.vaultID); });
        if (!key) {
          c.notify_(VaultNotice::UnlockFailed{FenwardenError::unwrapFailed()});
          return;
        }
        c.holdKey(std::move(key).value());
        if (repair) c.readOnly_ = false;
        c.repair_ = repair;
        c.changeStateDirectly(VaultState::Mounting{});
        c.performMount();
      },
      std::move(done));
}

}  // namespace kavri
