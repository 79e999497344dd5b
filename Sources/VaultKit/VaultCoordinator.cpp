// The coordinator's actor plumbing: construction, the public operations
// (each posted onto the executor), the reduction and the effect dispatch, and
// the start-up reconciliation. The unlock road and the lock road have files
// of their own.
#include "VaultKit/VaultCoordinator.hpp"

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Concurrency/SerialExecutor.hpp"
#include "VaultKit/CaseValue.hpp"
#include "VaultKit/LockRetryLoop.hpp"
#include "VaultKit/VaultStateMachine.hpp"

namespace kavri {

// Fills in what the environment leaves out before the constructor moves it into members that are
// used unchecked. An executor passed in must also run one task at a time, since nothing else
// guards state_ and the key.
std::shared_ptr<VaultCoordinator> VaultCoordinator::create(VaultLayout layout, Header header, FidoProviderPtr fido,
                                                           VolumeManagerPtr volume, Notify notify, OnState onState,
                                                           BeforeMount beforeMount, LockRetryPolicy lockRetry,
                                                           Environment environment) {
  if (!environment.executor) environment.executor = SerialExecutor::create("vault-" + header.vaultID.substr(0, 8));
  if (!environment.clock) environment.clock = systemClock();
  return std::shared_ptr<VaultCoordinator>(
      new VaultCoordinator(std::move(layout), std::move(header), std::move(fido), std::move(volume), std::move(notify),
                           std::move(onState), std::move(beforeMount), lockRetry, std::move(environment)));
}

// Empty notify and onState callbacks become functions that do nothing, so apply() and handle() can
// call them without a test. beforeMount is kept as given and may be empty.
VaultCoordinator::VaultCoordinator(VaultLayout layout, Header header, FidoProviderPtr fido, VolumeManagerPtr volume,
                                   Notify notify, OnState onState, BeforeMount beforeMount, LockRetryPolicy lockRetry,
                                   Environment environment)
    : layout_(std::move(layout)),
      header_(std::move(header)),
      fido_(std::move(fido)),
      volume_(std::move(volume)),
      notify_(notify ? std::move(notify) : Notify([](const VaultNotice&) {})),
      onState_(onState ? std::move(onState) : OnState([](const VaultState&) {})),
      beforeMount_(std::move(beforeMount)),
      lockRetry_(lockRetry),
      executor_(std::move(environment.executor)),
      clock_(std::move(environment.clock)) {}

// Releasing a coordinator cancels nothing: the grace timer finds it gone and
// ends quietly, a lock retry goes on detaching. Only the key is wiped.
VaultCoordinator::~VaultCoordinator() { zeroizeKey(); }

// The const queries use this queue too, which is why the const is cast away. The captured
// shared_ptr keeps the coordinator alive until the task has run, and done follows work in the same
// task.
void VaultCoordinator::post(std::function<void(VaultCoordinator&)> work, Done done) const {
  auto self = std::const_pointer_cast<VaultCoordinator>(shared_from_this());
  executor_->post([self, work = std::move(work), done = std::move(done)] {
    work(*self);
    if (done) done();
  });
}

void VaultCoordinator::send(VaultEvent event, Done done) {
  post([event = std::move(event)](VaultCoordinator& c) { c.handle(event); }, std::move(done));
}

void VaultCoordinator::requestUnlock(bool readOnly, Done done) {
  post(
      [readOnly](VaultCoordinator& c) {
        // Set in the same task as the event, so another posted request cannot change the flags
        // before the reduction. An earlier repair request may have left repair_ set.
        c.readOnly_ = readOnly;
        c.repair_ = false;
        c.handle(VaultEvent::UnlockRequested{});
      },
      std::move(done));
}

void VaultCoordinator::requestRepairUnlock(Done done) {
  post(
      [](VaultCoordinator& c) {
        c.readOnly_ = false;
        c.repair_ = true;
        c.handle(VaultEvent::UnlockRequested{});
      },
      std::move(done));
}

void VaultCoordinator::adoptHeader(Header header, Done done) {
  post(
      [header = std::move(header)](VaultCoordinator& c) mutable {
        // header_ also supplies the policy that handle() gives to each reduction, so an adopted
        // header changes that from the next event on.
        if (header.vaultID == c.header_.vaultID) c.header_ = std::move(header);
      },
      std::move(done));
}

void VaultCoordinator::state(std::function<void(const VaultState&)> reply) const {
  // The reply sees the live state_ by reference; a caller that wants it later must copy it.
  post([reply = std::move(reply)](VaultCoordinator& c) { reply(c.state_); }, {});
}

void VaultCoordinator::holdsKeyMaterial(std::function<void(bool)> reply) const {
  post([reply = std::move(reply)](VaultCoordinator& c) { reply(c.vmk_.has_value()); }, {});
}

// Reduce, store, carry out the effects in order, then report the change. The
// effects only start work; none of them sends an event back synchronously.
void VaultCoordinator::handle(const VaultEvent& event) {
  // Effects are carried out even when the state stays equal; only the onState_ report is then left
  // out.
  auto [next, effects] = VaultStateMachine::reduce(state_, event, header_.policy);
  const bool changed = !(next == state_);
  state_ = next;
  for (const auto& effect : effects) apply(effect);
  if (changed) onState_(next);
}

// An event that an effect must send at once goes through the executor, so
// the reduction that ordered the effect reports its own state first.
void VaultCoordinator::sendLater(VaultEvent event) {
  // performForceDetach() with no recorded mount comes through here, for example. Handled on the
  // spot, its Detached would nest a second handle() in the first, and the older state would be
  // reported last.
  executor_->post([self = shared_from_this(), event = std::move(event)] { self->handle(event); });
}

void VaultCoordinator::apply(const VaultEffect& effect) {
  using F = VaultEffect;
  std::visit(Overloaded{[this](const F::StartGraceTimer& f) { startGraceTimer(f.seconds); },
                        [this](const F::Notify& f) { notify_(f.notice); },
                        [this](const F::DeriveAndUnwrap&) { performDeriveAndUnwrap(); },
                        [this](const F::Mount&) { performMount(); },
                        [this](const F::CancelGraceTimer&) {
                          if (graceTask_) graceTask_->cancel();
                          graceTask_.reset();
                        },
                        [this](const F::ForceDetach&) { performForceDetach(); },
                        [this](const F::ZeroizeKey&) { zeroizeKey(); },
                        [this](const F::ZeroizeSecrets&) {
                          // Once the mount point is forgotten, a later detach finds none recorded
                          // and answers Detached without touching the volume.
                          zeroizeKey();
                          lastMountPoint_.reset();
                          readOnly_ = false;
                          repair_ = false;
                          cancelLockRetry();
                        },
                        [this](const F::StartLockRetry&) { startLockRetry(false); },
                        [this](const F::RetryDetachNow&) { startLockRetry(true); },
                        [this](const F::CancelLockRetry&) { cancelLockRetry(); },
                        [this](const F::DetachNormally&) { performDetachNormally(); }},
             effect.value);
}

// Bypasses the reducer, so no effects follow and onState_ is called even for an equal state. The
// caller must start the work the new state implies, as reconcileOnLaunch() does for
// ForceDetaching.
void VaultCoordinator::changeStateDirectly(VaultState state) {
  state_ = std::move(state);
  onState_(state_);
}

void VaultCoordinator::holdKey(SecureBytes key) {
  zeroizeKey();
  vmk_ = std::move(key);
}

void VaultCoordinator::zeroizeKey() {
  if (vmk_) vmk_->zeroize();
  vmk_.reset();
}

// Dropping the pointer alone would not stop a loop, because its pending timer or task holds it
// too; cancel() ends the retries.
void VaultCoordinator::cancelLockRetry() {
  if (lockRetryTask_) lockRetryTask_->cancel();
  lockRetryTask_.reset();
}

void VaultCoordinator::reconcileOnLaunch(bool keyPresent, Done done) {
  // done travels inside the task and is not given to post(), which would run it once the
  // attachment query had merely been started.
  post(
      [keyPresent, done = std::move(done)](VaultCoordinator& c) mutable {
        if (!c.state_.is<VaultState::Locked>()) {
          if (done) done();
          return;
        }
        runBlocking(
            c.executor_, [volume = c.volume_, bundle = c.layout_.containerURL()] { return volume->isAttached(bundle); },
            [self = c.shared_from_this(), keyPresent,
             done = std::move(done)](Outcome<std::optional<MountPoint>> found) {
              // An error reads as not attached; so does an unlock that began
              // meanwhile.
              if (found && found.value() && self->state_.is<VaultState::Locked>()) {
                const MountPoint mp = *found.value();
                // Must come before performForceDetach(), which with no mount recorded would report
                // Detached and leave the image attached.
                self->recordMount(mp);
                if (keyPresent) {
                  // The image is already open, so adopting it needs no master key and vmk_ is left
                  // as it is.
                  self->changeStateDirectly(VaultState::Unlocked{mp});
                } else {
                  self->zeroizeKey();
                  // The state is changed first, so the result the detach sends later meets a
                  // machine that is already detaching.
                  self->changeStateDirectly(VaultState::ForceDetaching{});
                  self->performForceDetach();
                }
              }
              if (done) done();
            });
      },
      {});
}

}  // namespace kavri
