// Which drives the registry knows: adding a drive folder the user picked,
// forgetting a drive (its files stay) and deleting one (image ejected, folder
// and keychain copy gone), and where a new drive goes and its size. The
// first three are the status menu's operations: they report a failure
// through lastError, which the menu shows.
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/DriveFolder.hpp"
#include "RegistryKit/NewVault.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "VolumeKit/FolderSafety.hpp"
#include "SystemKit/SharedPaths.hpp"

namespace kavri {

namespace {

constexpr const char* ejectFailedText =
    "Couldn’t eject the mounted volume, so nothing was deleted. Close any files/apps using it and try again.";
constexpr const char* statusUnknownText =
    "Couldn’t tell whether the KAVRI Drive is mounted, so nothing was deleted. Please try again.";

std::function<void()> orNothing(std::function<void()> done) {
  return done ? std::move(done) : [] {};
}

}  // namespace

void VaultRegistry::addExisting(std::filesystem::path url, std::function<void()> done) {
  done = orNothing(std::move(done));
  VaultLayout layout(DriveFolder::withVaultExtension(url));
  if (auto why = DriveFolder::refusal(layout.root)) {
    lastError.set("Couldn’t load KAVRI Drive: its folder " + *why + ".");
    return done();
  }
  runBlocking(
      parts_.executor, [layout] { return HeaderStore::load(layout).header; },
      [weak = weak_from_this(), layout, done = std::move(done)](Outcome<Header> loaded) {
        auto r = weak.lock();
        if (!r) return done();
        if (!loaded) {
          auto known = loaded.errorAs<FenwardenError>();
          r->lastError.set(known ? UserFacingMessage::text(*known)
                                 : "Couldn’t load KAVRI Drive: " + UserFacingMessage::text(loaded.error()));
          return done();
        }
        const Header& header = loaded.value();
        const auto& list = r->vaults.get();
        // A drive that is registered already keeps its own item; nothing is
        // started for an item that is not kept.
        if (std::any_of(list.begin(), list.end(), [&](const VaultItemPtr& v) { return v->id == header.vaultID; })) {
          return done();
        }
        VaultItemPtr item = r->makeItem(layout, header);
        r->addItem(item);
        r->ensurePlaceholderAttached(item, {});
        if (header.policy.requirePIN) r->driveHooks().provisionDecoy(item, header.vaultID, {});
        done();
      });
}

// A drive that is mounted, or on its way there or back, is locked through
// its coordinator before it is forgotten: forgotten while mounted, it would
// stay mounted with no key removal, sleep or quit to lock it. Until it is
// locked it stays registered (a stuck lock is shown as usual).
void VaultRegistry::remove(VaultItemPtr item, std::function<void()> done) {
  done = orNothing(std::move(done));
  if (item->state.get().is<VaultState::Locked>()) {
    forget(item);
    return done();
  }
  item->coordinator()->send(VaultEvent::LockNow{});
  const std::weak_ptr<VaultRegistry> weak = weak_from_this();
  forgetting_[item->id] = item->state.subscribe([weak, item, done](const VaultState& s) {
    if (!s.is<VaultState::Locked>()) return;
    // Told from inside the state's announcement: forget once it is over.
    auto r = weak.lock();
    if (!r) return;
    r->parts_.executor->post([weak, item, done] {
      auto self = weak.lock();
      if (!self || !self->forgetting_.count(item->id)) return;
      self->forgetting_.erase(item->id);
      self->forget(item);
      done();
    });
  });
}

void VaultRegistry::forget(const VaultItemPtr& item) {
  forgetting_.erase(item->id);
  vaults.modify([&](auto& list) { std::erase_if(list, [&](const VaultItemPtr& v) { return v->id == item->id; }); });
  persist();
  if (vaults.get().empty()) {
    driveHooks().forgetPlaceholder([] {});
  }
}

void VaultRegistry::deleteVault(VaultItemPtr item, std::function<void()> done) {
  done = orNothing(std::move(done));
  if (auto why = DriveFolder::refusal(item->layout.root)) {
    lastError.set("Couldn’t delete KAVRI Drive: its folder " + *why + ", so nothing was deleted.");
    return done();
  }
  // The drive's decoy lives in the drive's image: it comes off first.
  const bool ownDecoy = decoyMount.get() && (!decoySession() || decoySession()->vaultID == item->id);
  if (!ownDecoy) return deleteUnmounted(std::move(item), std::move(done));
  lockDecoy([weak = weak_from_this(), item, done]() mutable {
    auto r = weak.lock();
    if (!r) return done();
    if (r->decoyMount.get() && (!r->decoySession() || r->decoySession()->vaultID == item->id)) {
      r->lastError.set(ejectFailedText);
      return done();
    }
    r->deleteUnmounted(std::move(item), std::move(done));
  });
}

// The image is detached once, by force, without the coordinator's retries.
// A status that cannot be read refuses the delete: the image may well be
// mounted, and its folder must not go from under it.
void VaultRegistry::deleteUnmounted(VaultItemPtr item, std::function<void()> done) {
  enum class Step { statusUnknown, ejectFailed, deleted };
  struct Result {
    Step step = Step::deleted;
    std::exception_ptr error;
  };
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, layout = item->layout] {
        std::optional<MountPoint> mounted;
        try {
          mounted = volume->isAttached(layout.containerURL());
        } catch (...) {
          return Result{Step::statusUnknown, std::current_exception()};
        }
        if (mounted) {
          try {
            volume->detach(*mounted, true);
          } catch (...) {
            return Result{Step::ejectFailed, std::current_exception()};
          }
        }
        try {
          DriveFolder::remove(layout.root);
        } catch (...) {
          return Result{Step::deleted, std::current_exception()};
        }
        HeaderMirror::remove(layout.root);
        return Result{};
      },
      [weak = weak_from_this(), item, done = std::move(done)](Outcome<Result> outcome) {
        auto r = weak.lock();
        if (!r) return done();
        const Result result = outcome ? outcome.value() : Result{Step::deleted, outcome.error()};
        if (result.step == Step::statusUnknown) {
          r->lastError.set(statusUnknownText);
        } else if (result.step == Step::ejectFailed) {
          r->lastError.set(ejectFailedText);
        } else if (result.error) {
          r->lastError.set("Couldn’t delete KAVRI Drive: " + UserFacingMessage::text(result.error));
        } else {
          r->recordDecoyPassword(item->id, std::nullopt, false, {});
          r->clearPartitionLimitFlags(item->id);
          r->forget(item);
        }
        done();
      });
}

std::filesystem::path VaultRegistry::defaultVaultDirectory() {
  std::filesystem::path home = SharedPaths::productFolder();
  try {
    FolderSafety::ensureFolder(home);
  } catch (...) {
    // The creation that uses it reports what is wrong with it.
  }
  return home;
}

std::int64_t RegistryTypes::defaultCapacityMB(const std::filesystem::path& url) {
  return NewVault::capacityMB(NewVault::fileSystemBytes(url));
}

VaultRegistry::DriveHooks VaultRegistry::driveHooks() {
  DriveHooks hooks = parts_.drives;
  if (!hooks.partitionLimitEnd) hooks.partitionLimitEnd = &VaultRegistry::partitionLimitEnd;
  if (!hooks.limitNewImage) hooks.limitNewImage = tools().limitNewImage;
  if (!hooks.provisionDecoy) {
    hooks.provisionDecoy = [weak = weak_from_this()](VaultItemPtr item, std::string vaultID, std::function<void()> done) {
      if (auto r = weak.lock()) return r->provisionDecoy(std::move(item), std::move(vaultID), std::move(done));
      if (done) done();
    };
  }
  if (!hooks.forgetPlaceholder) {
    hooks.forgetPlaceholder = [weak = weak_from_this()](std::function<void()> done) {
      if (auto r = weak.lock()) return r->forgetPlaceholder(std::move(done));
      if (done) done();
    };
  }
  return hooks;
}

}  // namespace kavri
