#include "RegistryKit/QuitFlow.hpp"

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri {

namespace {

// An unlock or a lock that may still attach or detach the drive's image.
bool underWay(const VaultState& s) {
  return s.is<VaultState::AwaitingTouch>() || s.is<VaultState::Mounting>() || s.is<VaultState::MountingThenLock>() ||
         s.is<VaultState::ForceDetaching>() || s.is<VaultState::Detaching>();
}

}  // namespace

// The quit's wait for the unlocks and locks under way.
struct QuitFlow::Wait {
  std::function<void()> settled;
  std::vector<Subscription> watching;
  TimerHandle bound;
};

QuitFlow::QuitFlow(ExecutorPtr executor, ClockPtr clock, VolumeManagerPtr volume, Registry registry)
    : executor_(std::move(executor)),
      clock_(std::move(clock)),
      volume_(std::move(volume)),
      registry_(std::move(registry)) {}

void QuitFlow::lockAll(std::function<void()> done) {
  quitting_ = true;
  registry_.cancelAddKey();
  // A touch or PIN still awaited ends the unlock that asked for it.
  registry_.cancelKeyOperations();
  for (const auto& item : registry_.drives()) {
    item->waitingForKey = false;
    const auto& s = item->state.get();
    // A lock that waits on the user's answer is answered by the quit.
    if (s.is<VaultState::AwaitingTouch>() || s.is<VaultState::Mounting>() || s.is<VaultState::Detaching>()) {
      item->coordinator()->send(VaultEvent::LockNow{});
    }
  }
  registry_.lockDecoy([weak = weakSelf(), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return done();
    self->afterDecoyLocked(std::move(done));
  });
}

// Locking the decoy may have put the placeholder back; it goes too.
void QuitFlow::afterDecoyLocked(std::function<void()> done) {
  registry_.detachPlaceholder([weak = weakSelf(), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return done();
    self->whenNothingUnderWay([weak, done = std::move(done)]() mutable {
      auto live = weak.lock();
      if (!live) return done();
      live->detachAll(std::move(done));
    });
  });
}

void QuitFlow::whenNothingUnderWay(std::function<void()> done) {
  auto wait = std::make_shared<Wait>();
  wait->settled = std::move(done);
  const std::weak_ptr<Wait> weakWait = wait;
  const std::weak_ptr<QuitFlow> weak = weakSelf();
  auto check = [weak, weakWait] {
    auto self = weak.lock();
    auto w = weakWait.lock();
    if (!self || !w || !w->settled) return;
    const auto items = self->registry_.drives();
    if (std::any_of(items.begin(), items.end(), [](const VaultItemPtr& i) { return underWay(i->state.get()); })) return;
    w->bound.cancel();
    w->watching.clear();
    std::erase(self->waits_, w);
    std::exchange(w->settled, {})();
  };
  // A stuck attach must not hold the quit for good: what it leaves is the
  // guard's.
  const Duration bound = RegistryTypes::quitAttachBound;
  wait->bound = clock_->schedule(bound, executor_, [weak, weakWait, bound] {
    auto self = weak.lock();
    auto w = weakWait.lock();
    if (!self || !w || !w->settled) return;
    std::erase(self->waits_, w);
    Log::process("[KAVRI] quitting: an unlock or lock still under way after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                 " s; detaching without it");
    w->watching.clear();
    std::exchange(w->settled, {})();
  });
  for (const auto& item : registry_.drives()) {
    // Told from inside the state's announcement: checked once it is over.
    wait->watching.push_back(item->state.subscribe([weak, check](const VaultState&) {
      if (auto self = weak.lock()) self->executor_->post(check);
    }));
  }
  waits_.push_back(wait);
  executor_->post(check);
}

// One drive after the other, in list order: a normal detach, and a forced
// one when that fails. A drive whose status cannot be read is skipped; every
// failure is left to the guard.
void QuitFlow::detachAll(std::function<void()> done) {
  std::vector<std::filesystem::path> bundles;
  for (const auto& item : registry_.drives()) bundles.push_back(item->layout.containerURL());
  runBlocking(
      executor_,
      [volume = volume_, bundles] {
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
