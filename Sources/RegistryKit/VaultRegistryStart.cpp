// Start-up: the stored drives, reconciliation with the images still attached
// from an earlier run, the placeholder for a locked drive, and then the
// watchers that feed the automatic locking and unlocking.
#include <thread>

#include "DeviceWatch/DeviceWatcher.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/ScreenLockWatcher.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "RegistryKit/WaitForMain.hpp"
#include "VaultKit/SleepMonitor.hpp"
#include "VaultKit/VolumeWatcher.hpp"
#include "VaultKit/WriteTroubleWatcher.hpp"

namespace kavri {

namespace {

// Runs each step on the main executor, one after the other: a step calls its
// `next` when its work has ended.
using Step = std::function<void(std::function<void()> next)>;

void runInOrder(std::shared_ptr<std::vector<Step>> steps, std::size_t index, std::function<void()> done) {
  if (index >= steps->size()) return done();
  (*steps)[index]([steps, index, done = std::move(done)]() mutable { runInOrder(steps, index + 1, std::move(done)); });
}

// The watch task: one key event at a time, each handled on the main executor
// before the next is taken. A removal closes the prompt and cancels key
// operations at once, from this thread, so a modal PIN dialog or a waiting
// touch ends without waiting for the main thread.
void watchKeys(std::weak_ptr<VaultRegistry> registry, WeakExecutor main, std::shared_ptr<DeviceWatcher::Stream> events,
               std::shared_ptr<PINPromptPort> prompt, std::function<void()> cancelKeyOperations) {
  while (auto event = events->next()) {
    const bool inserted = event->isInserted();
    if (!inserted) {
      prompt->dismiss();
      cancelKeyOperations();
    }
    const bool handled = waitForMain<bool>(main, false, [registry, inserted](auto reply) {
      if (auto r = registry.lock()) inserted ? r->handleInsert() : r->handleRemove();
      reply(true);
    });
    if (!handled && registry.expired()) return;
  }
}

}  // namespace

void VaultRegistry::start(std::function<void()> reconciled) {
  if (std::exchange(started_, true)) return;
  migrateDecoyFlags();
  // Notifications need no permission on this desktop: nothing to ask.
  loadPersisted([self = shared_from_this(), reconciled = std::move(reconciled)]() mutable {
    runBlocking(WeakExecutor{}, self->parts_.clearQuickLookCache, [](Outcome<void>) {});
    self->reconcileAll([self, reconciled = std::move(reconciled)] {
      self->startWatching();
      if (reconciled) reconciled();
    });
  });
}

void VaultRegistry::reconcileAll(std::function<void()> done) {
  anyKeyPresent([self = shared_from_this(), done = std::move(done)](bool keyPresent) mutable {
    auto steps = std::make_shared<std::vector<Step>>();
    const WeakExecutor main = self->parts_.executor;
    for (const auto& item : self->vaults.get()) {
      steps->push_back([item, keyPresent, main](std::function<void()> next) {
        // The coordinator answers on its own executor after its state change
        // was handed over; the next drive starts on the main executor.
        item->coordinator()->reconcileOnLaunch(keyPresent, [main, next = std::move(next)] { postIfAlive(main, next); });
      });
    }
    runInOrder(steps, 0, [self, done = std::move(done)]() mutable {
      std::vector<VaultItemPtr> locked;
      for (const auto& item : self->vaults.get()) {
        if (item->state.get().is<VaultState::Locked>()) locked.push_back(item);
      }
      Log::system("placeholder", "reconcileAll: " + std::to_string(self->vaults.get().size()) + " vault(s), " +
                                     std::to_string(locked.size()) + " locked");
      auto placeholders = std::make_shared<std::vector<Step>>();
      for (const auto& item : locked) {
        placeholders->push_back(
            [self, item](std::function<void()> next) { self->ensurePlaceholderAttached(item, std::move(next)); });
      }
      runInOrder(placeholders, 0, std::move(done));
    });
  });
}

void VaultRegistry::startWatching() {
  const std::weak_ptr<VaultRegistry> weak = weak_from_this();
  const WeakExecutor main = parts_.executor;
  auto onMain = [main, weak](std::function<void(VaultRegistry&)> work) {
    postIfAlive(main, [weak, work = std::move(work)] {
      if (auto r = weak.lock()) work(*r);
    });
  };

  watcher_ = parts_.watchers.keys();
  if (watcher_) {
    std::thread(watchKeys, weak, main, watcher_->events(), parts_.ui.pin, parts_.cancelKeyOperations).detach();
  }

  // The sleep goes on once the drives had their chance to lock; logind's
  // own longest delay still bounds the wait.
  auto sleepSlot = std::make_shared<std::weak_ptr<SleepMonitor>>();
  sleepMonitor_ = parts_.watchers.sleep([onMain, sleepSlot] {
    onMain([sleepSlot](VaultRegistry& r) {
      r.handleSleep([sleepSlot] {
        if (auto monitor = sleepSlot->lock()) monitor->allowSleep();
      });
    });
  });
  if (sleepMonitor_) {
    *sleepSlot = sleepMonitor_;
    sleepMonitor_->start();
  }

  volumeWatcher_ = parts_.watchers.volumes(
      [onMain](const std::string& path) { onMain([path](VaultRegistry& r) { r.handleUnmount(path); }); });
  if (volumeWatcher_) volumeWatcher_->start();

  screenLockObserver_ = parts_.watchers.screenLock([onMain] { onMain([](VaultRegistry& r) { r.lockAllMounted(); }); });
  if (screenLockObserver_) screenLockObserver_->start();

  writeTroubleWatcher_ =
      parts_.watchers.writeTrouble([onMain] { onMain([](VaultRegistry& r) { r.handleWriteTroubleChange(); }); });
  if (writeTroubleWatcher_) {
    writeTroubleWatcher_->start();
    // A drive adopted at start may have waited for space already.
    handleWriteTroubleChange();
  }

  scheduleIdleTest();
}

void VaultRegistry::scheduleIdleTest() {
  idleTimer_ = parts_.clock->schedule(idleTestInterval, parts_.executor, [weak = weak_from_this()] {
    auto r = weak.lock();
    if (!r) return;
    r->scheduleIdleTest();
    r->runIdleTest();
  });
}

}  // namespace kavri
