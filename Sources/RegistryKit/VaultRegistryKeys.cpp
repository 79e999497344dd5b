// A drive's keys: adding a backup key in two steps (prove a registered key,
// then enrol the new one) and revoking one. The add-key flow keeps the
// drive's master key between the two steps; every step checks that its flow
// is still the current one before it keeps or writes anything, since the
// wizard may be closed, or a lock trigger may end the flow, meanwhile.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/DriveKeys.hpp"
#include "RegistryKit/KeyErrors.hpp"
#include "RegistryKit/NewVault.hpp"
#include "RegistryKit/SessionPIN.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

template <class T>
void answerLater(const ExecutorPtr& executor, std::function<void(Outcome<T>)> done, Outcome<T> outcome) {
  executor->post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
}

bool failedWith(const std::exception_ptr& error, FenwardenError::Code code) {
  try {
    std::rethrow_exception(error);
  } catch (const FenwardenError& e) {
    return e.is(code);
  } catch (...) {
    return false;
  }
}

// The header now on disk, which must still be this drive's.
Header reloadHeader(const VaultLayout& layout, const std::string& vaultID) {
  Header header = HeaderStore::load(layout).header;
  if (header.vaultID != vaultID) throw FenwardenError::headerCorrupt(false);
  return header;
}

}  // namespace

struct VaultRegistry::Enrolment {
  std::uint64_t flow = 0;
  VaultLayout layout{std::filesystem::path()};
  std::string vaultID;
  std::string label;
  bool requirePIN = false;
  VaultItemPtr item;
  // A buffer of its own: cancelling the flow wipes the kept key, and must
  // not wipe the one this enrolment still wraps.
  std::optional<SecureBytes> vmk;
  Bytes salt;
  std::shared_ptr<SessionPIN> pin;
  FidoProviderPtr fido;
  std::function<void(int)> onTouch;
  std::function<void(Outcome<void>)> done;
};

void VaultRegistry::addKeyCancel() {
  if (addKeyVMK_) addKeyVMK_->zeroize();
  addKeyVMK_.reset();
  addKeyHeader_.reset();
  addKeyLayout_.reset();
  addKeyItem_.reset();
  addKeyRequirePIN_ = false;
  addKeyInProgress_ = false;
  ++addKeyFlow_;
}

void VaultRegistry::addKeyUnlock(VaultItemPtr item, std::function<void(Outcome<void>)> done) {
  addKeyCancel();
  addKeyInProgress_ = true;
  const std::uint64_t flow = addKeyFlow_;
  const std::string label = item->header.label;
  auto fido = parts_.keyProvider(
      [prompt = parts_.ui.pin, label] { return prompt->request(label, PINPurpose::unlock); });
  runBlocking(
      parts_.executor, [layout = item->layout] { return HeaderStore::load(layout).header; },
      [weak = weak_from_this(), flow, item, label, fido, done = std::move(done)](Outcome<Header> loaded) mutable {
        auto r = weak.lock();
        if (!r) return;
        if (!loaded) return done(Outcome<void>::failure(loaded.error()));
        if (flow != r->addKeyFlow_) return done(Outcome<void>::failure(FenwardenError::cancelled()));
        auto header = std::make_shared<Header>(std::move(loaded).value());
        const bool requirePIN = header->policy.requirePIN;
        // With a PIN the PIN dialog comes first and shows the touch window.
        if (!requirePIN) r->parts_.ui.pin->showWaitingForTouch(label, PINPurpose::unlock);
        fido->deriveFirstMatching(
            std::string(Header::rpID), DriveKeys::candidates(*header), requirePIN, r->parts_.executor,
            [weak, flow, item, header, requirePIN, fido, done = std::move(done)](
                Outcome<FidoProvider::UnlockerSecret> derived) {
              auto self = weak.lock();
              if (derived && !self) derived.value().secret.zeroize();
              if (!self) return;
              self->parts_.ui.pin->dismiss();
              if (!derived) return done(Outcome<void>::failure(derived.error()));
              FidoProvider::UnlockerSecret answer = std::move(derived).value();
              struct Wipe {
                const SecureBytes& secret;
                ~Wipe() { secret.zeroize(); }
              } wipe{answer.secret};
              const auto& all = header->unlockers;
              auto unlocker =
                  std::find_if(all.begin(), all.end(), [&](const Unlocker& u) { return u.id == answer.unlockerID; });
              if (unlocker == all.end()) return done(Outcome<void>::failure(FenwardenError::credentialNotOnThisKey()));
              auto vmk = Outcome<SecureBytes>::capture(
                  [&] { return VaultCrypto::unwrapVMK(*unlocker, answer.secret, header->vaultID); });
              if (!vmk) return done(Outcome<void>::failure(vmk.error()));
              // A flow cancelled meanwhile keeps nothing of what came late.
              if (flow != self->addKeyFlow_) {
                vmk.value().zeroize();
                return done(Outcome<void>::failure(FenwardenError::cancelled()));
              }
              self->addKeyVMK_ = std::move(vmk).value();
              self->addKeyHeader_ = *header;
              self->addKeyLayout_ = item->layout;
              self->addKeyItem_ = item;
              self->addKeyRequirePIN_ = requirePIN;
              done(Outcome<void>::success(Unit{}));
            });
      });
}

void VaultRegistry::addKeyEnroll(std::function<void(int)> onTouch, std::function<void(Outcome<void>)> done) {
  if (!addKeyVMK_ || !addKeyHeader_ || !addKeyLayout_) {
    return answerLater(parts_.executor, std::move(done), Outcome<void>::failure(FenwardenError::unwrapFailed()));
  }
  auto e = std::make_shared<Enrolment>();
  e->flow = addKeyFlow_;
  e->layout = *addKeyLayout_;
  e->vaultID = addKeyHeader_->vaultID;
  e->label = addKeyHeader_->label;
  e->requirePIN = addKeyRequirePIN_;
  e->item = addKeyItem_;
  e->vmk = SessionPIN::copy(*addKeyVMK_);
  e->onTouch = std::move(onTouch);
  e->done = std::move(done);
  SessionPIN::RejectPIN reject;
  if (e->requirePIN) {
    reject = [matches = parts_.decoy.matches, root = e->layout.root](const SecureBytes& pin) {
      const auto key = matches ? matches(pin, root) : std::nullopt;
      if (key) key->zeroize();
      return key.has_value();
    };
  }
  e->pin = std::make_shared<SessionPIN>(parts_.ui.pin, e->label, PINPurpose::unlock, std::move(reject));
  e->fido = parts_.keyProvider([pin = e->pin] { return pin->provide(); });

  // The header as it is now, not as it was when the flow began: the salt and
  // the keys the new one must not already be come from it.
  runBlocking(
      parts_.executor, [layout = e->layout, vaultID = e->vaultID] { return reloadHeader(layout, vaultID); },
      [weak = weak_from_this(), e](Outcome<Header> current) {
        auto r = weak.lock();
        if (!r) return e->vmk->zeroize();
        if (!current) return r->failEnrolment(e, current.error());
        if (e->flow != r->addKeyFlow_) return r->failEnrolment(e, std::make_exception_ptr(FenwardenError::cancelled()));
        const Header& header = current.value();
        e->salt = DriveKeys::sharedSalt(header).value_or(Randomness::bytes(32));
        // Asked without a touch: a key that already holds one of the drive's
        // credentials would add a second credential of the same key.
        e->fido->holdsAnyCredential(
            std::string(Header::rpID), DriveKeys::credentialIDs(header), r->parts_.executor,
            [weak, e](Outcome<bool> holds) {
              auto self = weak.lock();
              if (!self) return e->vmk->zeroize();
              if (holds && holds.value()) {
                return self->failEnrolment(e, std::make_exception_ptr(KeyAlreadyRegisteredError()));
              }
              // A key that cannot answer the question is asked to enrol all
              // the same; only a missing key or a cancel ends it here.
              if (!holds && (failedWith(holds.error(), FenwardenError::Code::cancelled) ||
                            failedWith(holds.error(), FenwardenError::Code::noAuthenticatorPresent))) {
                return self->failEnrolment(e, holds.error());
              }
              self->enrolProbed(e);
            });
      });
}

void VaultRegistry::enrolProbed(const std::shared_ptr<Enrolment>& e) {
  if (e->flow != addKeyFlow_) return failEnrolment(e, std::make_exception_ptr(FenwardenError::cancelled()));
  VaultBinding::OnTouch relay = [e, prompt = parts_.ui.pin](int n, std::function<void()> proceed) {
    if (e->onTouch) e->onTouch(n);
    if (n != 1) prompt->dismiss();
    if (n != 1 || !e->requirePIN) prompt->showWaitingForTouch(e->label, PINPurpose::unlock);
    proceed();
  };
  VaultBinding::bind(e->fido, e->salt, e->requirePIN, NewVault::backupLabel, std::move(relay), parts_.executor,
                     [weak = weak_from_this(), e](Outcome<BoundKey> bound) {
                       auto r = weak.lock();
                       if (!r) {
                         if (bound) bound.value().secret.zeroize();
                         return e->vmk->zeroize();
                       }
                       r->enrolBound(e, std::move(bound));
                     });
}

void VaultRegistry::enrolBound(const std::shared_ptr<Enrolment>& e, Outcome<BoundKey> bound) {
  parts_.ui.pin->dismiss();
  if (!bound) return failEnrolment(e, bound.error());
  auto key = std::make_shared<BoundKey>(std::move(bound).value());
  // A flow cancelled while the key was touched writes nothing.
  if (e->flow != addKeyFlow_) {
    key->secret.zeroize();
    return failEnrolment(e, std::make_exception_ptr(FenwardenError::cancelled()));
  }
  const std::string createdAt = NewVault::internetDateTime(parts_.clock->wallNow());
  addKeyWritingFlow_ = e->flow;
  // Appended to the header read from disk just now: a key revoked since the
  // flow began must not come back with the old header.
  runBlocking(
      parts_.executor,
      [e, key, createdAt] {
        struct Wipe {
          const SecureBytes& secret;
          ~Wipe() { secret.zeroize(); }
        } wipe{key->secret};
        Header header = reloadHeader(e->layout, e->vaultID);
        header.unlockers.push_back(VaultCrypto::makeFidoUnlocker(
            VaultCrypto::nextFidoUnlockerID(header), std::string(NewVault::backupLabel), key->credentialID, e->salt,
            key->secret, *e->vmk, e->vaultID, createdAt, UnlockerType::fido2HmacSecret));
        HeaderStore::write(header, e->layout);
        return header;
      },
      [weak = weak_from_this(), e](Outcome<Header> written) {
        auto r = weak.lock();
        if (!r) return e->vmk->zeroize();
        if (!written) return r->failEnrolment(e, written.error());
        auto finish = [weak, e] {
          auto self = weak.lock();
          e->vmk->zeroize();
          e->pin->clear();
          if (self && e->flow == self->addKeyFlow_) self->addKeyCancel();
          e->done(Outcome<void>::success(Unit{}));
        };
        if (!e->item) return finish();
        e->item->adoptHeader(written.value());
        // The write took a while: a lock trigger (screen lock, sleep, idle,
        // panic, quit) or the wizard's close meanwhile ended the flow. The
        // key stays written; the drive stays as it is.
        if (e->flow != r->addKeyFlow_) return finish();
        // A locked drive mounts with its own copy; any other keeps its state.
        e->item->coordinator()->mountNewlyCreated(
            SessionPIN::copy(*e->vmk),
            [main = WeakExecutor(r->parts_.executor), finish] { postIfAlive(main, finish); });
      });
}

void VaultRegistry::failEnrolment(const std::shared_ptr<Enrolment>& e, std::exception_ptr error) {
  // A newer flow is not this enrolment's to end.
  if (e->flow == addKeyFlow_) addKeyCancel();
  e->vmk->zeroize();
  const bool rejected = e->pin->rejected();
  e->pin->clear();
  e->done(rejected ? Outcome<void>::failure(DecoyPINConflictError()) : Outcome<void>::failure(error));
}

void VaultRegistry::revokeKey(VaultItemPtr item, std::string unlockerID, std::function<void(Outcome<void>)> done) {
  runBlocking(
      parts_.executor,
      [layout = item->layout, unlockerID]() -> std::optional<Header> {
        Header header = HeaderStore::load(layout).header;
        auto& all = header.unlockers;
        if (std::none_of(all.begin(), all.end(), [&](const Unlocker& u) { return u.id == unlockerID; })) {
          return std::nullopt;
        }
        if (!VaultCrypto::canRevoke(header, unlockerID)) throw FenwardenError::wouldLeaveTooFewUnlockers();
        std::erase_if(all, [&](const Unlocker& u) { return u.id == unlockerID; });
        HeaderStore::write(header, layout);
        return header;
      },
      [item, done = std::move(done)](Outcome<std::optional<Header>> written) {
        if (!written) return done(Outcome<void>::failure(written.error()));
        // The item and its coordinator must not keep the revoked key in the
        // copy they fall back on.
        if (written.value()) item->adoptHeader(*written.value());
        done(Outcome<void>::success(Unit{}));
      });
}

}  // namespace kavri
