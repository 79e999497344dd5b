// The drive item's construction, its PIN source and its reaction to each state
// the coordinator reports. The unlock roads are in VaultItemUnlock.cpp, the
// reports of notices in VaultItemReport.cpp.
#include "RegistryKit/VaultItem.hpp"

#include "FenwardenCore/Concurrency/Executor.hpp"
#include "RegistryKit/VaultItemOwner.hpp"
#include "RegistryKit/WaitForMain.hpp"
#include "VolumeKit/ServiceWaitVolumes.hpp"

namespace kavri {

namespace {

// Asks the main executor whether a typed PIN is the decoy password and waits
// for the answer. A main executor that is gone answers no: the PIN then goes
// to the key as typed.
bool isDecoyPassword(const WeakExecutor& main, const std::weak_ptr<VaultItemOwner>& registry,
                     const std::weak_ptr<VaultItem>& item, const SecureBytes& pin) {
  return waitForMain<bool>(main, false, [registry, item, copy = SecureBytes(pin.bytes())](auto reply) mutable {
    auto r = registry.lock();
    auto i = item.lock();
    if (!r || !i) return reply(false);
    r->tryUnlockDecoy(std::move(copy), i, reply);
  });
}

}  // namespace

std::shared_ptr<VaultItem> VaultItem::create(VaultLayout folder, Header loaded, std::weak_ptr<VaultItemOwner> registry) {
  auto item = std::shared_ptr<VaultItem>(new VaultItem(std::move(folder), std::move(loaded), std::move(registry)));
  item->build();
  return item;
}

VaultItem::VaultItem(VaultLayout folder, Header loaded, std::weak_ptr<VaultItemOwner> registry)
    : id(loaded.vaultID), layout(std::move(folder)), header(std::move(loaded)), registry_(std::move(registry)) {}

// The coordinator may outlive the item for a while (work of its own still
// queued); it then finds the box's item gone and reports to no one.
VaultItem::~VaultItem() { pendingPIN_->clear(); }

void VaultItem::build() {
  auto registry = registry_.lock();
  const auto& parts = registry->parts();
  const WeakExecutor main = parts.executor;
  const std::weak_ptr<VaultItem> weak = weak_from_this();

  // The provider calls this on its worker thread whenever a key operation
  // needs the PIN: the one typed for this unlock when there is one, else the
  // user is asked there and then. What is typed there goes through the same
  // decoy check as a PIN typed in the menu's unlock: a decoy password must
  // never reach the key, where it would cost one of the PIN's tries.
  LibFido2Provider::PINSource pinSource = [pending = pendingPIN_, ui = parts.ui.pin, label = header.label, main,
                                           registry = registry_, weak]() -> std::optional<SecureBytes> {
    if (auto pin = pending->take()) return pin;
    auto typed = ui->request(label, PINPurpose::unlock);
    if (!typed) return std::nullopt;
    if (isDecoyPassword(main, registry, weak, *typed)) {
      typed->zeroize();
      // Ends the key operation the way the user's Cancel does: silently.
      throw FenwardenError::cancelled();
    }
    return typed;
  };

  auto box = box_;
  VaultCoordinator::BeforeMount beforeMount = [main, registry = registry_](std::function<void()> proceed,
                                                                           std::function<void()> meanwhile) {
    // The placeholder leaves the mount point before every attach; with no
    // registry left there is nothing to move. While it goes, the drive's
    // image is set up: only its mount needs the place.
    auto shared = std::make_shared<std::function<void()>>(std::move(proceed));
    const bool posted = postIfAlive(main, [registry, shared, meanwhile = std::move(meanwhile)] {
      if (auto r = registry.lock()) {
        if (r->placeholderMount()) meanwhile();
        return r->makeWayForAttach(*shared);
      }
      (*shared)();
    });
    if (!posted) (*shared)();
  };
  const auto environment =
      parts.coordinatorEnvironment ? parts.coordinatorEnvironment(id) : VaultCoordinator::Environment{};
  // The drive's own unlocks and locks tell when the disk service keeps them
  // waiting.
  auto volume = std::make_shared<ServiceWaitVolumes>(parts.volume, [box](bool locking, int secondsLeft) {
    box->notice(VaultNotice::WaitingForDiskService{locking, secondsLeft});
  });
  coordinator_ = VaultCoordinator::create(
      layout, header, parts.keyProvider(std::move(pinSource)), std::move(volume),
      [box](const VaultNotice& n) { box->notice(n); }, [box](const VaultState& s) { box->state(s); },
      std::move(beforeMount), parts.lockRetry, environment);
  box_->fill(
      [weak, main](const VaultState& s) {
        postIfAlive(main, [weak, s] {
          if (auto self = weak.lock()) self->stateChanged(s);
        });
      },
      [weak, main](const VaultNotice& n) {
        postIfAlive(main, [weak, n] {
          if (auto self = weak.lock()) self->report(n);
        });
      });
}

std::optional<std::filesystem::path> VaultItem::mountPointURL() const {
  const VaultState& s = state.get();
  if (const auto* u = s.as<VaultState::Unlocked>()) return u->mountPoint.path;
  if (const auto* g = s.as<VaultState::GracePeriod>()) return g->mountPoint.path;
  return std::nullopt;
}

void VaultItem::stateChanged(const VaultState& next) {
  const bool leftTouch = state.get().is<VaultState::AwaitingTouch>() && !next.is<VaultState::AwaitingTouch>();
  const bool becameUnlocked = !state.get().is<VaultState::Unlocked>() && next.is<VaultState::Unlocked>();
  // The lock the user chose went ahead (rather than the drive being kept
  // unlocked): like every lock trigger it ends a key addition, which must
  // not keep the master key, or mount the drive, past the lock.
  const bool chosenLockWent = state.get().is<VaultState::Detaching>() && !next.is<VaultState::Detaching>() &&
                              !next.is<VaultState::Unlocked>();
  state.set(next);
  // The unlock the PIN was typed for has ended: a PIN it did not use must not
  // be spent by a later unlock, perhaps with another key.
  if (leftTouch) pendingPIN_->clear();
  auto registry = registry_.lock();
  if (!registry) return;
  if (chosenLockWent) registry->addKeyCancel();
  const UserInterface& ui = registry->parts().ui;
  // The question belongs to the lock the user chose; any other state ends it.
  if (!next.is<VaultState::Detaching>()) ui.lockStuck->dismissQuestion(id);
  if (const auto* unlocked = next.as<VaultState::Unlocked>()) {
    if (openInFinderOnUnlock) {
      openInFinderOnUnlock = false;
      ui.desktop->openVolume(unlocked->mountPoint.path.string());
    }
    // Whether the user set a decoy password is learnt from the open drive;
    // then the real container must end before the decoy region, tried on
    // each unlock until it has succeeded once.
    if (header.policy.requirePIN && becameUnlocked) {
      registry->recallDecoyPassword(shared_from_this(), unlocked->mountPoint,
                                    [weak = registry_, item = shared_from_this(), mount = unlocked->mountPoint] {
                                      if (auto r = weak.lock()) r->enforceRealPartitionLimit(item, mount, true, {});
                                    });
    }
  } else if (next.is<VaultState::Mounting>() || next.is<VaultState::MountingThenLock>()) {
    ui.pin->dismiss();
  } else if (next.is<VaultState::Locked>()) {
    ui.pin->dismiss();
    openInFinderOnUnlock = false;
    ui.lockStuck->dismiss(id);
    registry->ensurePlaceholderAttached(shared_from_this(), {});
  }
}

}  // namespace kavri
