// The registry's making, its persisted drive list, its two settings and the
// question whether a key is plugged in.
#include "RegistryKit/VaultRegistry.hpp"

#include <mutex>
#include <stdexcept>

#include "DeviceWatch/DeviceWatcher.hpp"
#include "DeviceWatch/SystemIdle.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "RegistryKit/ScreenLockWatcher.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "VaultKit/SleepMonitor.hpp"
#include "VaultKit/VolumeWatcher.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

namespace kavri {

namespace {

std::mutex sharedLock;
std::shared_ptr<VaultRegistry>& sharedSlot() {
  static std::shared_ptr<VaultRegistry> registry;
  return registry;
}

void fillDefaults(VaultRegistry::Parts& p) {
  if (!p.executor || !p.settings || !p.ui.pin || !p.ui.recovery || !p.ui.notifier || !p.ui.alerts ||
      !p.ui.lockStuck || !p.ui.desktop) {
    throw std::invalid_argument("the registry needs its executor, its settings and every user-interface port");
  }
  if (!p.clock) p.clock = systemClock();
  if (!p.volume) p.volume = std::make_shared<HdiutilVolumeManager>();
  if (!p.keyProvider) {
    p.keyProvider = [](LibFido2Provider::PINSource pin) {
      return std::make_shared<LibFido2Provider>(std::nullopt, std::move(pin));
    };
  }
  if (!p.cancelKeyOperations) p.cancelKeyOperations = [] { LibFido2Provider::cancelAllInFlight(); };
  if (!p.idleSeconds) p.idleSeconds = [] { return SystemIdle::seconds(); };
  if (!p.clearQuickLookCache) p.clearQuickLookCache = [] { HdiutilVolumeManager::clearQuickLookCache(); };
  auto& w = p.watchers;
  if (!w.keys) w.keys = [] { return DeviceWatcher::create(0.5); };
  if (!w.sleep) w.sleep = [](std::function<void()> f) { return std::make_shared<SleepMonitor>(std::move(f)); };
  if (!w.volumes) {
    w.volumes = [](std::function<void(const std::string&)> f) { return std::make_shared<VolumeWatcher>(std::move(f)); };
  }
  if (!w.screenLock) {
    w.screenLock = [](std::function<void()> f) { return std::make_shared<ScreenLockWatcher>(std::move(f)); };
  }
  if (!p.decoy.matches) p.decoy.matches = &VaultRegistry::decoyKey;
}

}  // namespace

std::shared_ptr<VaultRegistry> VaultRegistry::create(Parts parts) {
  fillDefaults(parts);
  return std::shared_ptr<VaultRegistry>(new VaultRegistry(std::move(parts)));
}

std::shared_ptr<VaultRegistry> VaultRegistry::shared() {
  std::lock_guard guard(sharedLock);
  return sharedSlot();
}

void VaultRegistry::installShared(std::shared_ptr<VaultRegistry> registry) {
  std::lock_guard guard(sharedLock);
  sharedSlot() = std::move(registry);
}

VaultRegistry::VaultRegistry(Parts parts) : parts_(std::move(parts)) {}

VaultRegistry::~VaultRegistry() {
  idleTimer_.cancel();
  if (watcher_) watcher_->stop();
  if (sleepMonitor_) sleepMonitor_->stop();
  if (volumeWatcher_) volumeWatcher_->stop();
  if (screenLockObserver_) screenLockObserver_->stop();
  if (addKeyVMK_) addKeyVMK_->zeroize();
  if (pendingCreate_) pendingCreate_->vmk.zeroize();
  if (placeholderPassphrase_) placeholderPassphrase_->zeroize();
}

std::int64_t VaultRegistry::idleLockMinutes() const {
  return parts_.settings->integer(idleLockMinutesKey, defaultIdleLockMinutes);
}

bool VaultRegistry::unlockOnInsert() const { return parts_.settings->boolean(unlockOnInsertKey, true); }

VaultItemPtr VaultRegistry::makeItem(VaultLayout layout, Header header) {
  return VaultItem::create(std::move(layout), std::move(header), weak_from_this());
}

// Every stored path is tried; one whose header cannot be read now is kept,
// in its place among the unresolved, so it is tried again at the next start.
// The list is written once, after all are handled: writing it drive by drive
// would drop the unresolved paths that come later in it. The headers are
// read off the executor (a damaged one falls back to the keychain copy),
// and registered in stored order once all are read.
void VaultRegistry::loadPersisted(std::function<void()> done) {
  auto paths = parts_.settings->strings(defaultsKey);
  if (!paths) return parts_.executor->post(std::move(done));
  runBlocking(
      parts_.executor,
      [paths = *paths] {
        std::vector<std::pair<std::string, std::optional<Header>>> loaded;
        for (const std::string& path : paths) {
          try {
            loaded.emplace_back(path, HeaderStore::load(VaultLayout{std::filesystem::path(path)}).header);
          } catch (...) {
            loaded.emplace_back(path, std::nullopt);
          }
        }
        return loaded;
      },
      [weak = weak_from_this(), done = std::move(done)](auto loaded) {
        auto self = weak.lock();
        if (!self) return;
        for (auto& [path, header] : loaded.value()) {
          if (!header) {
            self->unresolvedPaths_.push_back(path);
            continue;
          }
          auto item = self->makeItem(VaultLayout{std::filesystem::path(path)}, std::move(*header));
          const auto& list = self->vaults.get();
          if (std::any_of(list.begin(), list.end(), [&](const VaultItemPtr& v) { return v->id == item->id; })) continue;
          std::erase(self->unresolvedPaths_, item->layout.root.string());
          self->vaults.modify([&](auto& v) { v.push_back(std::move(item)); });
        }
        self->persist();
        done();
      });
}

void VaultRegistry::addItem(VaultItemPtr item) {
  const auto& list = vaults.get();
  if (std::any_of(list.begin(), list.end(), [&](const VaultItemPtr& v) { return v->id == item->id; })) return;
  std::erase(unresolvedPaths_, item->layout.root.string());
  vaults.modify([&](auto& v) { v.push_back(std::move(item)); });
  persist();
}

void VaultRegistry::persist() {
  std::vector<std::string> paths;
  for (const auto& item : vaults.get()) paths.push_back(item->layout.root.string());
  const std::vector<std::string> registered = paths;
  for (const auto& path : unresolvedPaths_) {
    if (std::find(registered.begin(), registered.end(), path) == registered.end()) paths.push_back(path);
  }
  parts_.settings->setStrings(defaultsKey, paths);
}

void VaultRegistry::anyKeyPresent(std::function<void(bool)> answer) {
  auto provider = parts_.keyProvider([] { return std::optional<SecureBytes>(); });
  provider->listAuthenticators(parts_.executor, [provider, answer = std::move(answer)](auto keys) {
    answer(keys && !keys.value().empty());
  });
}

bool VaultRegistry::keyAttachedNow() const { return watcher_ && watcher_->isAnyAttached(); }

}  // namespace kavri
