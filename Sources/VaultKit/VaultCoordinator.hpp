// VaultCoordinator: runs the life of one drive. It is an actor: every
// operation runs on its own serial executor, one at a time, and callers only
// post to it. It passes each event through VaultStateMachine::reduce, stores
// the new state and carries out the effects in order: derives the key's
// secret through the FidoProvider, unwraps and holds the master key, attaches
// and detaches the image through the VolumeManager, runs the grace timer and
// the background lock retries, and reports notices and state changes.
//
// Derives, attaches and detaches run elsewhere and come back as events, so a
// key pulled or a sleep is handled while the user is to touch the key or the
// image is being attached; the reducer ignores results that no longer fit.
//
// The master key is held only from a successful unwrap (or a key handed in)
// until the state machine orders it zeroed; whenever the coordinator drops a
// key it zeroes it first. The image passphrase lives for one attach.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "FidoKit/FidoProvider.hpp"
#include "VaultKit/LockRetryPolicy.hpp"
#include "VaultKit/VaultEffect.hpp"
#include "VaultKit/VaultEvent.hpp"
#include "VaultKit/VaultState.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class LockRetryLoop;

class VaultCoordinator : public std::enable_shared_from_this<VaultCoordinator> {
 public:
  // Both run on the coordinator's executor and must not call back into the
  // coordinator synchronously (posting to it is fine). A reduction's notices
  // come before its state change.
  using Notify = std::function<void(const VaultNotice&)>;
  using OnState = std::function<void(const VaultState&)>;
  // Awaited before every attach: the owner calls `proceed`, from any thread,
  // when it is done (the application moves a placeholder volume out of the
  // way here). Until then the attach waits. An owner with work to do calls
  // `meanwhile` first: the image is then set up unmounted while it works,
  // and the attach, once both are done, only mounts it.
  using BeforeMount = std::function<void(std::function<void()> proceed, std::function<void()> meanwhile)>;
  // Runs on the coordinator's executor once an operation has been carried
  // out (its effects started, not finished).
  using Done = std::function<void()>;

  // Where the coordinator runs and what time it keeps. By default a serial
  // executor of its own and the system clock; tests pass a ManualExecutor and
  // a ManualClock.
  struct Environment {
    ExecutorPtr executor;
    ClockPtr clock;
  };

  static std::shared_ptr<VaultCoordinator> create(VaultLayout layout, Header header, FidoProviderPtr fido,
                                                  VolumeManagerPtr volume, Notify notify, OnState onState = {},
                                                  BeforeMount beforeMount = {},
                                                  LockRetryPolicy lockRetry = LockRetryPolicy::defaultPolicy(),
                                                  Environment environment = {});
  ~VaultCoordinator();
  VaultCoordinator(const VaultCoordinator&) = delete;
  VaultCoordinator& operator=(const VaultCoordinator&) = delete;

  // The single entry for events.
  void send(VaultEvent event, Done done = {});
  // Remembers readOnly for the next attach, then sends unlockRequested.
  void requestUnlock(bool readOnly, Done done = {});
  // An unlock whose attach repairs the drive's file system first (for
  // writing): for a drive whose file system is damaged.
  void requestRepairUnlock(Done done = {});
  // Mounts a drive just created, with the master key its creation made. The
  // coordinator owns the key from here on; a drive that is not locked only
  // zeroes it.
  void mountNewlyCreated(SecureBytes vmk, Done done = {});
  // Unlocks through the header's recovery unlocker; the entropy is zeroed in
  // every case. A failure is reported as unlockFailed(unwrapFailed). With
  // `repair`, the attach repairs the file system first, as
  // requestRepairUnlock's does.
  void unlockWithRecovery(SecureBytes entropy, Done done = {}, bool repair = false);
  // At start-up: adopts an image that is still attached when a key is
  // present, detaches it otherwise. `done` runs once that is decided.
  void reconcileOnLaunch(bool keyPresent, Done done = {});

  // Replaces the header the coordinator falls back on when the one on disk
  // cannot be read, after a key was added or revoked: a revoked key must not
  // unlock through a stale copy. A header of another drive is ignored.
  void adoptHeader(Header header, Done done = {});

  // Answers on the coordinator's executor.
  void state(std::function<void(const VaultState&)> reply) const;
  void holdsKeyMaterial(std::function<void(bool)> reply) const;

  const ExecutorPtr& executor() const noexcept { return executor_; }

 private:
  VaultCoordinator(VaultLayout layout, Header header, FidoProviderPtr fido, VolumeManagerPtr volume, Notify notify,
                   OnState onState, BeforeMount beforeMount, LockRetryPolicy lockRetry, Environment environment);

  // Everything below runs on the executor.
  void post(std::function<void(VaultCoordinator&)> work, Done done) const;
  void handle(const VaultEvent& event);
  void sendLater(VaultEvent event);
  void apply(const VaultEffect& effect);
  void changeStateDirectly(VaultState state);
  void holdKey(SecureBytes key);
  void zeroizeKey();
  void cancelLockRetry();

  void performDeriveAndUnwrap();
  void unwrapWith(const Header& header, Outcome<FidoProvider::UnlockerSecret> derived);
  void storeVMK(SecureBytes key);
  void performMount();
  void attach(SecureBytes passphrase);
  void startGraceTimer(std::int64_t seconds);
  void performForceDetach();
  void performDetachNormally();
  void startLockRetry(bool immediate);
  // Records a new mount and starts its generation.
  void recordMount(const MountPoint& mountPoint);

  VaultState state_;
  const VaultLayout layout_;
  Header header_;
  const FidoProviderPtr fido_;
  const VolumeManagerPtr volume_;
  const Notify notify_;
  const OnState onState_;
  const BeforeMount beforeMount_;
  std::optional<SecureBytes> vmk_;
  std::optional<MountPoint> lastMountPoint_;
  // Counts the mounts of this coordinator. A detach or retry started for one
  // mount may finish after the drive was unlocked again; a re-attach of the
  // same image usually gets the same path and device, so only the generation
  // tells that the result belongs to an older mount and must be dropped.
  std::uint64_t mountGeneration_ = 0;
  std::optional<TimerHandle> graceTask_;
  std::shared_ptr<LockRetryLoop> lockRetryTask_;
  const LockRetryPolicy lockRetry_;
  bool readOnly_ = false;
  bool repair_ = false;

  ExecutorPtr executor_;
  const ClockPtr clock_;
};

}  // namespace kavri
