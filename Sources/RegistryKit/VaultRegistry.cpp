// The registry's making, its persisted drive list, its two settings and the
// question whether a key is plugged in.
#include "RegistryKit/VaultRegistry.hpp"

#include <mutex>
#include <stdexcept>

#include "DeviceWatch/DeviceWatcher.hpp"
#include "DeviceWatch/SystemIdle.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/DriveFolder.hpp"
#include "RegistryKit/CreateFlow.hpp"
#include "RegistryKit/DecoyFlow.hpp"
#include "RegistryKit/KeysFlow.hpp"
#include "RegistryKit/PartitionLimitFlow.hpp"
#include "RegistryKit/PlaceholderFlow.hpp"
#include "RegistryKit/QuitFlow.hpp"
#include "RegistryKit/ScreenLockWatcher.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "VaultKit/SleepMonitor.hpp"
#include "VaultKit/VolumeWatcher.hpp"
#include "VaultKit/WriteTroubleWatcher.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

namespace kavri {

namespace {

// Guards only the pointer in the slot, not the registry behind it, whose members still belong to
// its own executor.
std::mutex sharedLock;
// Hands out a reference to the slot itself, so a caller must hold sharedLock for as long as it
// uses the result.
std::shared_ptr<VaultRegistry>& sharedSlot() {
  static std::shared_ptr<VaultRegistry> registry;
  return registry;
}

// Runs before the registry is constructed, so parts_ is complete from the start and later code can
// call these without null checks. Only empty members are filled: whatever the caller supplied,
// such as a test's clock or volume manager, stays.
void fillDefaults(VaultRegistry::Parts& p) {
  // These have no default to fall back on, so a missing one stops creation before anything is
  // built.
  if (!p.executor || !p.settings || !p.ui.pin || !p.ui.recovery || !p.ui.notifier || !p.ui.alerts ||
      !p.ui.lockStuck || !p.ui.desktop) {
    throw std::invalid_argument("the registry needs its executor, its settings and every user-interface port");
  }
  if (!p.clock) p.clock = systemClock();
  if (!p.volume) p.volume = std::make_shared<HdiutilVolumeManager>();
  if (!p.keyProvider) {
    // Each call makes a new provider around the PIN source it is given, so one operation's PIN
    // source is not shared with another's.
    p.keyProvider = [](LibFido2Provider::PINSource pin) {
      return std::make_shared<LibFido2Provider>(std::nullopt, std::move(pin));
    };
  }
  if (!p.cancelKeyOperations) p.cancelKeyOperations = [] { LibFido2Provider::cancelAllInFlight(); };
  if (!p.idleSeconds) p.idleSeconds = [] { return SystemIdle::seconds(); };
  if (!p.clearQuickLookCache) p.clearQuickLookCache = [] { HdiutilVolumeManager::clearQuickLookCache(); };
  // A reference, so the assignments below land in p. They store factories only; no watcher is made
  // or started here.
  auto& w = p.watchers;
  if (!w.keys) w.keys = [] { return DeviceWatcher::create(0.5); };
  if (!w.sleep) w.sleep = [](std::function<void()> f) { return std::make_shared<SleepMonitor>(std::move(f)); };
  if (!w.volumes) {
    w.volumes = [](std::function<void(const std::string&)> f) { return std::make_shared<VolumeWatcher>(std::move(f)); };
  }
  if (!w.writeTrouble) {
    w.writeTrouble = [](std::function<void()> f) { return std::make_shared<WriteTroubleWatcher>(std::move(f)); };
  }
  if (!w.screenLock) {
    w.screenLock = [](std::function<void()> f) { return std::make_shared<ScreenLockWatcher>(std::move(f)); };
  }
  if (!p.decoy.matches) {
    // Despite its name this yields the derived key rather than a yes or no; an empty optional
    // means the PIN did not match.
    p.decoy.matches = [](const SecureBytes& pin, const std::filesystem::path& root) {
      return VaultRegistry::decoyKey(pin, root);
    };
  }
}

}  // namespace

// The flows are made in a second step because weak_from_this() is still empty inside the
// constructor; it works only once a shared_ptr owns the registry.
std::shared_ptr<VaultRegistry> VaultRegistry::create(Parts parts) {
  fillDefaults(parts);
  auto registry = std::shared_ptr<VaultRegistry>(new VaultRegistry(std::move(parts)));
  registry->makeFlows();
  return registry;
}

// Returns a copy of the pointer, so the caller's registry stays alive even if another is installed
// meanwhile. Null until one is installed.
std::shared_ptr<VaultRegistry> VaultRegistry::shared() {
  std::lock_guard guard(sharedLock);
  return sharedSlot();
}

// If the slot was the last owner of the previous registry, that one is destroyed here with
// sharedLock held, so nothing its destructor runs may call shared() or installShared().
void VaultRegistry::installShared(std::shared_ptr<VaultRegistry> registry) {
  std::lock_guard guard(sharedLock);
  sharedSlot() = std::move(registry);
}

VaultRegistry::VaultRegistry(Parts parts) : parts_(std::move(parts)) {}

// Defined here, where the flow headers are included, because the unique_ptr members need complete
// types to delete. The watchers are null when the registry was never started, hence the checks.
VaultRegistry::~VaultRegistry() {
  idleTimer_.cancel();
  if (watcher_) watcher_->stop();
  if (sleepMonitor_) sleepMonitor_->stop();
  if (volumeWatcher_) volumeWatcher_->stop();
  if (screenLockObserver_) screenLockObserver_->stop();
  if (writeTroubleWatcher_) writeTroubleWatcher_->stop();
}

std::int64_t VaultRegistry::idleLockMinutes() const {
  return parts_.settings->integer(idleLockMinutesKey, defaultIdleLockMinutes);
}

bool VaultRegistry::unlockOnInsert() const { return parts_.settings->boolean(unlockOnInsertKey, true); }

// The item gets only a weak link back, since the registry owns its items and a strong one would
// form a cycle. The item is not registered yet; addItem or loadPersisted does that.
VaultItemPtr VaultRegistry::makeItem(VaultLayout layout, Header header) {
  return VaultItem::create(std::move(layout), std::move(header), weak_from_this());
}

// Every stored path is tried; one that can't be used now is kept, in its
// place among the unavailable, so it is tried again at the next start. An
// entry that is no path at all is logged and kept as it was, so a list that
// is partly damaged still registers every readable drive and loses nothing.
// The list is written once, after all are handled: writing it drive by drive
// would drop the unavailable paths that come later in it. A folder is checked
// as "Add existing" checks it before its header is read; the headers are read
// off the executor (a damaged one falls back to the keychain copy), and
// registered in stored order once all are read.
void VaultRegistry::loadPersisted(std::function<void()> done) {
  const auto stored = parts_.settings->value(defaultsKey);
  // Posted rather than called, so done does not run inside this call. Nothing is written on this
  // path.
  if (!stored) return parts_.executor->post(std::move(done));
  std::vector<std::string> paths;
  if (const auto* list = stored->asArray()) {
    for (const auto& entry : *list) {
      if (const auto* path = entry.asString()) {
        paths.push_back(*path);
      } else {
        unreadableEntries_.push_back(entry);
      }
    }
  } else {
    // A stored value that is no array is kept whole as a single entry. A bare string "/a", for
    // instance, is written back inside a list, as ["/a"], which a later load reads as a path.
    unreadableEntries_.push_back(*stored);
  }
  if (!unreadableEntries_.empty()) {
    Log::process("[KAVRI] " + std::to_string(unreadableEntries_.size()) +
                 " entry(ies) of the stored drive list are not folder paths; kept as they are");
  }
  // Either header is set and why is blank, or header is empty and why holds the reason shown for
  // the drive.
  struct Loaded {
    std::string path;
    std::optional<Header> header;
    UnavailableDrive why;
  };
  runBlocking(
      parts_.executor,
      [paths] {
        std::vector<Loaded> loaded;
        for (const std::string& path : paths) {
          const VaultLayout layout{std::filesystem::path(path)};
          // Must stay ahead of HeaderStore::load, so that a refused folder's header is never
          // opened.
          if (auto why = DriveFolder::refusal(layout.root)) {
            loaded.push_back({path, std::nullopt,
                              {path, "Couldn’t load KAVRI Drive: its folder " + *why + ".", UnavailableCause::refused,
                               *why}});
            continue;
          }
          try {
            loaded.push_back({path, HeaderStore::load(layout).header, {}});
            continue;
          } catch (const FenwardenError& error) {
            loaded.push_back(
                {path, std::nullopt, {path, UserFacingMessage::text(error), UnavailableCause::unreadable, {}}});
          } catch (const std::exception& error) {
            loaded.push_back({path, std::nullopt,
                              {path, "Couldn’t load KAVRI Drive: " + UserFacingMessage::text(error),
                               UnavailableCause::unreadable, {}}});
          }
          std::error_code ignored;
          // Reached only after a failed load, to tell a vanished folder from an unreadable header.
          // symlink_status does not follow links, so a dangling link still counts as present, and
          // an error such as denied access leaves the reason set above.
          if (std::filesystem::symlink_status(layout.root, ignored).type() == std::filesystem::file_type::not_found) {
            loaded.back().why = missingDrive(path);
          }
        }
        return loaded;
      },
      [weak = weak_from_this(), done = std::move(done)](Outcome<std::vector<Loaded>> loaded) {
        // If the registry died during the reading, the results are dropped and done is never
        // called.
        auto self = weak.lock();
        if (!self) return;
        for (auto& [path, header, why] : loaded.value()) {
          if (!header) {
            self->unavailable_.push_back(std::move(why));
            continue;
          }
          auto item = self->makeItem(VaultLayout{std::filesystem::path(path)}, std::move(*header));
          const auto& list = self->vaults.get();
          // Two stored paths can lead to the same drive. If /a and /b carry one id, /a is
          // registered and /b is skipped without joining the unavailable, so the persist below
          // drops it from the list.
          if (std::any_of(list.begin(), list.end(), [&](const VaultItemPtr& v) { return v->id == item->id; })) continue;
          self->dropUnavailable(item->layout.root.string());
          self->vaults.modify([&](auto& v) { v.push_back(std::move(item)); });
        }
        // Not the user's change: a settings file that could not be read is
        // not replaced by this list alone.
        self->persist(false);
        done();
      });
}

std::vector<std::string> VaultRegistry::unresolvedPaths() const {
  std::vector<std::string> paths;
  for (const auto& drive : unavailable_) paths.push_back(drive.path);
  return paths;
}

// Compares the strings exactly, so another spelling of the same folder does not match. Changes
// memory only; callers decide when to persist.
void VaultRegistry::dropUnavailable(const std::string& path) {
  std::erase_if(unavailable_, [&](const UnavailableDrive& d) { return d.path == path; });
}

void VaultRegistry::forgetUnavailable(const std::string& path) {
  const auto before = unavailable_.size();
  dropUnavailable(path);
  // An unknown path changes nothing, so the settings are not written.
  if (unavailable_.size() != before) persist();
}

void VaultRegistry::addItem(VaultItemPtr item) {
  const auto& list = vaults.get();
  if (std::any_of(list.begin(), list.end(), [&](const VaultItemPtr& v) { return v->id == item->id; })) return;
  // Taken off the unavailable first, so a drive that has come back is not listed twice. The path
  // is read before item is moved away on the next line.
  dropUnavailable(item->layout.root.string());
  vaults.modify([&](auto& v) { v.push_back(std::move(item)); });
  persist();
}

void VaultRegistry::persist(bool usersChange) {
  std::vector<std::string> paths;
  for (const auto& item : vaults.get()) paths.push_back(item->layout.root.string());
  // A snapshot, because paths grows in the loop below while unavailable drives are to be compared
  // with registered ones only. With /b registered and /x, /b unavailable, the result is /b, /x.
  const std::vector<std::string> registered = paths;
  for (const auto& drive : unavailable_) {
    if (std::find(registered.begin(), registered.end(), drive.path) == registered.end()) paths.push_back(drive.path);
  }
  JSONValue::Array list;
  for (auto& path : paths) list.push_back(JSONValue::string(std::move(path)));
  for (const auto& entry : unreadableEntries_) list.push_back(entry);
  auto value = JSONValue::array(std::move(list));
  if (usersChange) {
    parts_.settings->set(defaultsKey, std::move(value));
  } else {
    parts_.settings->note(defaultsKey, std::move(value));
  }
}

void VaultRegistry::anyKeyPresent(std::function<void(bool)> answer) {
  // Listing keys needs no PIN, so the source supplies none. The callback holds the provider to
  // keep it alive until the listing ends, and a failed listing answers false, just like an empty
  // one.
  auto provider = parts_.keyProvider([] { return std::optional<SecureBytes>(); });
  provider->listAuthenticators(parts_.executor, [provider, answer = std::move(answer)](auto keys) {
    answer(keys && !keys.value().empty());
  });
}

bool VaultRegistry::keyAttachedNow() const { return watcher_ && watcher_->isAnyAttached(); }

}  // namespace kavri
