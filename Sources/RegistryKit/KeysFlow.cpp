#include "RegistryKit/KeysFlow.hpp"

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "RegistryKit/DriveKeys.hpp"
#include "RegistryKit/KeyErrors.hpp"
#include "RegistryKit/NewVault.hpp"
#include "RegistryKit/SessionPIN.hpp"
#include "RegistryKit/VaultItem.hpp"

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

// The header without the unlocker; none when it holds no such unlocker.
// Throws when the drive would be left with too few ways to unlock.
std::optional<Header> withoutUnlocker(Header header, const std::string& unlockerID) {
  auto& all = header.unlockers;
  if (std::none_of(all.begin(), all.end(), [&](const Unlocker& u) { return u.id == unlockerID; })) return std::nullopt;
  if (!VaultCrypto::canRevoke(header, unlockerID)) throw FenwardenError::wouldLeaveTooFewUnlockers();
  std::erase_if(all, [&](const Unlocker& u) { return u.id == unlockerID; });
  return header;
}

}  // namespace

// The first step under way: proving one of the drive's keys.
struct KeysFlow::Proof {
  std::uint64_t flow = 0;
  VaultItemPtr item;
  std::string label;
  FidoProviderPtr fido;
  Header header;
  std::function<void(Outcome<void>)> done;
};

struct KeysFlow::Enrolment {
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

KeysFlow::KeysFlow(ExecutorPtr executor, ClockPtr clock, Registry registry)
    : executor_(std::move(executor)), clock_(std::move(clock)), registry_(std::move(registry)) {}

KeysFlow::~KeysFlow() {
  if (vmk_) vmk_->zeroize();
}

void KeysFlow::cancel() {
  if (vmk_) vmk_->zeroize();
  vmk_.reset();
  header_.reset();
  layout_.reset();
  item_.reset();
  requirePIN_ = false;
  inProgress_ = false;
  ++flow_;
}

void KeysFlow::unlock(VaultItemPtr item, std::function<void(Outcome<void>)> done) {
  cancel();
  inProgress_ = true;
  auto proof = std::make_shared<Proof>();
  proof->flow = flow_;
  proof->item = item;
  proof->label = item->header.label;
  proof->fido = registry_.keyProvider(
      [prompt = registry_.pin, label = proof->label] { return prompt->request(label, PINPurpose::unlock); });
  proof->done = std::move(done);
  runBlocking(
      executor_, [layout = item->layout] { return HeaderStore::load(layout).header; },
      [weak = weakSelf(), proof](Outcome<Header> loaded) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!loaded) return proof->done(Outcome<void>::failure(loaded.error()));
        if (proof->flow != self->flow_) return proof->done(Outcome<void>::failure(FenwardenError::cancelled()));
        self->proveWith(std::move(proof), std::move(loaded).value());
      });
}

void KeysFlow::proveWith(std::shared_ptr<Proof> proof, Header header) {
  proof->header = std::move(header);
  const bool requirePIN = proof->header.policy.requirePIN;
  // With a PIN the PIN dialog comes first and shows the touch window.
  if (!requirePIN) registry_.pin->showWaitingForTouch(proof->label, PINPurpose::unlock);
  proof->fido->deriveFirstMatching(
      std::string(Header::rpID), DriveKeys::candidates(proof->header), requirePIN, executor_,
      [weak = weakSelf(), proof](Outcome<FidoProvider::UnlockerSecret> derived) {
        auto self = weak.lock();
        if (derived && !self) derived.value().secret.zeroize();
        if (!self) return;
        self->registry_.pin->dismiss();
        if (!derived) return proof->done(Outcome<void>::failure(derived.error()));
        self->keepProof(proof, std::move(derived).value());
      });
}

void KeysFlow::keepProof(const std::shared_ptr<Proof>& proof, FidoProvider::UnlockerSecret answer) {
  const WipeOnExit wipe{answer.secret};
  const auto& all = proof->header.unlockers;
  auto unlocker = std::find_if(all.begin(), all.end(), [&](const Unlocker& u) { return u.id == answer.unlockerID; });
  if (unlocker == all.end()) return proof->done(Outcome<void>::failure(FenwardenError::credentialNotOnThisKey()));
  auto vmk = Outcome<SecureBytes>::capture(
      [&] { return VaultCrypto::unwrapVMK(*unlocker, answer.secret, proof->header.vaultID); });
  if (!vmk) return proof->done(Outcome<void>::failure(vmk.error()));
  // A flow cancelled meanwhile keeps nothing of what came late.
  if (proof->flow != flow_) {
    vmk.value().zeroize();
    return proof->done(Outcome<void>::failure(FenwardenError::cancelled()));
  }
  vmk_ = std::move(vmk).value();
  header_ = proof->header;
  layout_ = proof->item->layout;
  item_ = proof->item;
  requirePIN_ = proof->header.policy.requirePIN;
  proof->done(Outcome<void>::success(Unit{}));
}

void KeysFlow::enroll(std::function<void(int)> onTouch, std::function<void(Outcome<void>)> done) {
  if (!vmk_ || !header_ || !layout_) {
    return answerLater(executor_, std::move(done), Outcome<void>::failure(FenwardenError::unwrapFailed()));
  }
  auto e = std::make_shared<Enrolment>();
  e->flow = flow_;
  e->layout = *layout_;
  e->vaultID = header_->vaultID;
  e->label = header_->label;
  e->requirePIN = requirePIN_;
  e->item = item_;
  e->vmk = SessionPIN::copy(*vmk_);
  e->onTouch = std::move(onTouch);
  e->done = std::move(done);
  SessionPIN::RejectPIN reject;
  if (e->requirePIN) {
    reject = [matches = registry_.decoyMatches, root = e->layout.root](const SecureBytes& pin) {
      const auto key = matches ? matches(pin, root) : std::nullopt;
      if (key) key->zeroize();
      return key.has_value();
    };
  }
  e->pin = std::make_shared<SessionPIN>(registry_.pin, e->label, PINPurpose::unlock, std::move(reject));
  e->fido = registry_.keyProvider([pin = e->pin] { return pin->provide(); });

  // The header as it is now, not as it was when the flow began: the salt and
  // the keys the new one must not already be come from it.
  runBlocking(
      executor_, [layout = e->layout, vaultID = e->vaultID] { return reloadHeader(layout, vaultID); },
      [weak = weakSelf(), e](Outcome<Header> current) {
        auto self = weak.lock();
        if (!self) return e->vmk->zeroize();
        if (!current) return self->failEnrolment(e, current.error());
        if (e->flow != self->flow_) return self->failEnrolment(e, std::make_exception_ptr(FenwardenError::cancelled()));
        self->probeNewKey(e, current.value());
      });
}

// Asked without a touch: a key that already holds one of the drive's
// credentials would add a second credential of the same key.
void KeysFlow::probeNewKey(const std::shared_ptr<Enrolment>& e, const Header& current) {
  e->salt = DriveKeys::sharedSalt(current).value_or(Randomness::bytes(32));
  e->fido->holdsAnyCredential(
      std::string(Header::rpID), DriveKeys::credentialIDs(current), executor_,
      [weak = weakSelf(), e](Outcome<bool> holds) {
        auto self = weak.lock();
        if (!self) return e->vmk->zeroize();
        if (holds && holds.value()) return self->failEnrolment(e, std::make_exception_ptr(KeyAlreadyRegisteredError()));
        // A key that cannot answer the question is asked to enrol all the
        // same; only a missing key or a cancel ends it here.
        if (!holds && (failedWith(holds.error(), FenwardenError::Code::cancelled) ||
                      failedWith(holds.error(), FenwardenError::Code::noAuthenticatorPresent))) {
          return self->failEnrolment(e, holds.error());
        }
        self->enrolProbed(e);
      });
}

void KeysFlow::enrolProbed(const std::shared_ptr<Enrolment>& e) {
  if (e->flow != flow_) return failEnrolment(e, std::make_exception_ptr(FenwardenError::cancelled()));
  VaultBinding::OnTouch relay = [e, prompt = registry_.pin](int n, std::function<void()> proceed) {
    if (e->onTouch) e->onTouch(n);
    if (n != 1) prompt->dismiss();
    if (n != 1 || !e->requirePIN) prompt->showWaitingForTouch(e->label, PINPurpose::unlock);
    proceed();
  };
  VaultBinding::bind(e->fido, e->salt, e->requirePIN, NewVault::backupLabel, std::move(relay), executor_,
                     [weak = weakSelf(), e](Outcome<BoundKey> bound) {
                       auto self = weak.lock();
                       if (!self) {
                         if (bound) bound.value().secret.zeroize();
                         return e->vmk->zeroize();
                       }
                       self->enrolBound(e, std::move(bound));
                     });
}

void KeysFlow::enrolBound(const std::shared_ptr<Enrolment>& e, Outcome<BoundKey> bound) {
  registry_.pin->dismiss();
  if (!bound) return failEnrolment(e, bound.error());
  auto key = std::make_shared<BoundKey>(std::move(bound).value());
  // A flow cancelled while the key was touched writes nothing.
  if (e->flow != flow_) {
    key->secret.zeroize();
    return failEnrolment(e, std::make_exception_ptr(FenwardenError::cancelled()));
  }
  const std::string createdAt = NewVault::internetDateTime(clock_->wallNow());
  writingFlow_ = e->flow;
  // Appended to the header read from disk just now: a key revoked since the
  // flow began must not come back with the old header.
  runBlocking(
      executor_,
      [e, key, createdAt] {
        const WipeOnExit wipe{key->secret};
        Header header = reloadHeader(e->layout, e->vaultID);
        header.unlockers.push_back(VaultCrypto::makeFidoUnlocker(
            VaultCrypto::nextFidoUnlockerID(header), std::string(NewVault::backupLabel), key->credentialID, e->salt,
            key->secret, *e->vmk, e->vaultID, createdAt, UnlockerType::fido2HmacSecret));
        HeaderStore::write(header, e->layout);
        return header;
      },
      [weak = weakSelf(), e](Outcome<Header> written) {
        auto self = weak.lock();
        if (!self) return e->vmk->zeroize();
        if (!written) return self->failEnrolment(e, written.error());
        self->enrolWritten(e, written.value());
      });
}

void KeysFlow::enrolWritten(const std::shared_ptr<Enrolment>& e, const Header& written) {
  auto finish = [weak = weakSelf(), e] {
    auto self = weak.lock();
    e->vmk->zeroize();
    e->pin->clear();
    if (self && e->flow == self->flow_) self->cancel();
    e->done(Outcome<void>::success(Unit{}));
  };
  if (!e->item) return finish();
  e->item->adoptHeader(written);
  // The write took a while: a lock trigger (screen lock, sleep, idle, panic,
  // quit) or the wizard's close meanwhile ended the flow. The key stays
  // written; the drive stays as it is.
  if (e->flow != flow_) return finish();
  // A locked drive mounts with its own copy; any other keeps its state.
  e->item->coordinator()->mountNewlyCreated(SessionPIN::copy(*e->vmk),
                                            [main = WeakExecutor(executor_), finish] { postIfAlive(main, finish); });
}

void KeysFlow::failEnrolment(const std::shared_ptr<Enrolment>& e, std::exception_ptr error) {
  // A newer flow is not this enrolment's to end.
  if (e->flow == flow_) cancel();
  e->vmk->zeroize();
  const bool rejected = e->pin->rejected();
  e->pin->clear();
  e->done(rejected ? Outcome<void>::failure(DecoyPINConflictError()) : Outcome<void>::failure(error));
}

void KeysFlow::revoke(VaultItemPtr item, std::string unlockerID, std::function<void(Outcome<void>)> done) {
  // Only an open drive's keys are removed: a lock (whatever set it off)
  // ends what its unlock allowed, a window that outlived it included.
  const auto open = item->mountPointURL();
  if (!open) return answerLater(executor_, std::move(done), Outcome<void>::failure(DriveLockedError()));
  runBlocking(
      executor_,
      [layout = item->layout, unlockerID] { return withoutUnlocker(HeaderStore::load(layout).header, unlockerID); },
      [weak = weakSelf(), item, unlockerID, open, done = std::move(done)](Outcome<std::optional<Header>> planned) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!planned) return done(Outcome<void>::failure(planned.error()));
        if (!planned.value()) return done(Outcome<void>::success(Unit{}));
        // A lock may have begun while the header was read: the key goes
        // only while the unlock that allowed it still holds the drive open.
        if (item->mountPointURL() != open) return done(Outcome<void>::failure(DriveLockedError()));
        self->writeRevoked(std::move(item), std::move(unlockerID), std::move(done));
      });
}

void KeysFlow::writeRevoked(VaultItemPtr item, std::string unlockerID, std::function<void(Outcome<void>)> done) {
  runBlocking(
      executor_,
      [layout = item->layout, unlockerID]() -> std::optional<Header> {
        // Read again, so that a key added meanwhile is kept.
        auto header = withoutUnlocker(HeaderStore::load(layout).header, unlockerID);
        if (header) HeaderStore::write(*header, layout);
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
