// Quitting: every drive image of the application comes off the system,
// directly through the volume manager and without the coordinators (no
// grace period, notice or retry). What stays busy is left to the guard.
//
// From the first call on the registry is quitting: no unlock starts any
// more, and one already under way is ended (waiting for its touch) or
// locked as soon as its attach completes; the images are detached once no
// attach is under way, so none completes after the answer with nobody left
// to detach it.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

// An unlock or a lock that may still attach or detach the drive's image.
bool underWay(const VaultState& s) {
  return s.is<VaultState::AwaitingTouch>() || s.is<VaultState::Mounting>() || s.is<VaultState::MountingThenLock>() ||
         s.is<VaultState::ForceDetaching>() || s.is<VaultState::Detaching>();
}

}  // namespace

// The quit's wait for the unlocks and locks under way.
struct VaultRegistry::QuitWait {
  std::function<void()> settled;
  std::vector<Subscription> watching;
  TimerHandle bound;
};

void VaultRegistry::lockAllForQuit(std::function<void()> done) {
  quitting_ = true;
  addKeyCancel();
  // A touch or PIN still awaited ends the unlock that asked for it.
  parts_.cancelKeyOperations();
  for (const auto& item : vaults.get()) {
    item->waitingForKey = false;
    const auto& s = item->state.get();
    // A lock that waits on the user's answer is answered by the quit.
    if (s.is<VaultState::AwaitingTouch>() || s.is<VaultState::Mounting>() || s.is<VaultState::Detaching>()) {
      item->coordinator()->send(VaultEvent::LockNow{});
    }
  }
  lockDecoy([weak = weak_from_this(), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return done();
    // Locking the decoy may have put the placeholder back; it goes too.
    self->detachPlaceholder([weak, done = std::move(done)]() mutable {
      auto r = weak.lock();
      if (!r) return done();
      r->whenNothingUnderWay([weak, done = std::move(done)]() mutable {
        auto live = weak.lock();
        if (!live) return done();
        live->detachAllForQuit(std::move(done));
      });
    });
  });
}

void VaultRegistry::whenNothingUnderWay(std::function<void()> done) {
  auto wait = std::make_shared<QuitWait>();
  wait->settled = std::move(done);
  const std::weak_ptr<QuitWait> weakWait = wait;
  const std::weak_ptr<VaultRegistry> weak = weak_from_this();
  auto check = [weak, weakWait] {
    auto r = weak.lock();
    auto w = weakWait.lock();
    if (!r || !w || !w->settled) return;
    const auto items = r->vaults.get();
    if (std::any_of(items.begin(), items.end(), [](const VaultItemPtr& i) { return underWay(i->state.get()); })) return;
    w->bound.cancel();
    w->watching.clear();
    std::erase(r->quitWaits_, w);
    std::exchange(w->settled, {})();
  };
  // A stuck attach must not hold the quit for good: what it leaves is the
  // guard's.
  wait->bound = parts_.clock->schedule(quitAttachBound, parts_.executor, [weak, weakWait] {
    auto r = weak.lock();
    auto w = weakWait.lock();
    if (!r || !w || !w->settled) return;
    std::erase(r->quitWaits_, w);
    Log::process("[KAVRI] quitting: an unlock or lock still under way after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quitAttachBound).count()) +
                 " s; detaching without it");
    w->watching.clear();
    std::exchange(w->settled, {})();
  });
  for (const auto& item : vaults.get()) {
    // Told from inside the state's announcement: checked once it is over.
    wait->watching.push_back(item->state.subscribe([weak, check](const VaultState&) {
      if (auto r = weak.lock()) r->parts_.executor->post(check);
    }));
  }
  quitWaits_.push_back(wait);
  parts_.executor->post(check);
}

// One drive after the other, in list order: a normal detach, and a forced
// one when that fails. A drive whose status cannot be read is skipped; every
// failure is left to the guard.
void VaultRegistry::detachAllForQuit(std::function<void()> done) {
  std::vector<std::filesystem::path> bundles;
  for (const auto& item : vaults.get()) bundles.push_back(item->layout.containerURL());
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, bundles] {
        for (const auto& bundle : bundles) {
          std::optional<MountPoint> mounted;
          try {
            mounted = volume->isAttached(bundle);
          } catch (...) {
            continue;
          }
          if (!mounted) continue;
          try {
            volume->detach(*mounted, false);
          } catch (...) {
            try {
              volume->detach(*mounted, true);
            } catch (...) {
            }
          }
        }
      },
      [done = std::move(done)](Outcome<void>) { done(); });
}

}  // namespace kavri
