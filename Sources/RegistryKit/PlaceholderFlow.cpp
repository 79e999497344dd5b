#include "RegistryKit/PlaceholderFlow.hpp"

#include <sys/stat.h>

#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "RegistryKit/PlaceholderOrphan.hpp"
#include "RegistryKit/VaultItem.hpp"

namespace kavri {

namespace {

constexpr const char* volumeName = "KAVRI";

void logDebug(const std::string& line) { Log::system("placeholder", line); }
void logError(const std::string& line) { Log::system("placeholder", line); }

// Rethrowing is the way to reach the text behind an exception_ptr. A null pointer, or an exception
// not derived from std::exception, gives "unknown error".
std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

PlaceholderFlow::PlaceholderFlow(ExecutorPtr executor, VolumeManagerPtr volume, Registry registry)
    : executor_(std::move(executor)), volume_(std::move(volume)), registry_(std::move(registry)) {}

PlaceholderFlow::~PlaceholderFlow() {
  // Only the passphrase is wiped here; unlike forget, this neither detaches the image nor deletes
  // it.
  if (passphrase_) passphrase_->zeroize();
}

void PlaceholderFlow::ensureAttached(VaultItemPtr item, std::function<void()> done) {
  if (!done) done = [] {};
  logDebug("ensurePlaceholderAttached: called for " + item->id);
  // A decoy drive that is open, or on its way, owns the name "KAVRI". This
  // step, and the two like it below, log nothing: a line for it would tell
  // that a decoy is open.
  if (registry_.decoyOwnsName()) return done();
  // One placeholder for all drives: one being attached is as good as there.
  if (attaching_ > 0) {
    logDebug("ensurePlaceholderAttached: skipped, placeholder already attached");
    return done();
  }
  // The members are copied into the step here, so the worker never reads them while the executor
  // changes them.
  runBlocking(
      executor_,
      [volume = volume_, bundle = item->layout.containerURL(), placeholder = bundle_, mounted = mount_.has_value()] {
        Seen seen;
        try {
          // A query that throws counts as "not attached" and the flow goes on; attachBundle asks
          // again just before it mounts.
          seen.realAttached = volume->isAttached(bundle).has_value();
        } catch (...) {
        }
        // The tool is asked about an image of ours; one attached through
        // the application's own hook is known only by its mount point.
        if (!seen.realAttached && placeholder) {
          try {
            seen.placeholderAttached = volume->isAttached(*placeholder).has_value();
          } catch (...) {
          }
        } else if (!seen.realAttached) {
          seen.placeholderAttached = mounted;
        }
        return seen;
      },
      [weak = weakSelf(), item, before = mount_, madeWay = madeWay_, done = std::move(done)](Outcome<Seen> seen) mutable {
        auto self = weak.lock();
        if (!self || !seen) return done();
        // Another call attached it while this one was asking.
        if (self->mount_ && self->mount_ != before) return done();
        // A drive's attach had it make way meanwhile: what was seen is out of
        // date, and the placeholder would stand where that drive is going.
        // Should that attach fail, the drive's lock asks for it again.
        if (self->madeWay_ != madeWay) return done();
        self->attachUnlessPresent(std::move(item), seen.value(), std::move(done));
      });
}

void PlaceholderFlow::attachUnlessPresent(VaultItemPtr item, Seen seen, std::function<void()> done) {
  if (seen.realAttached) {
    logDebug("ensurePlaceholderAttached: skipped, real content already attached");
    return done();
  }
  if (seen.placeholderAttached) {
    logDebug("ensurePlaceholderAttached: skipped, placeholder already attached");
    return done();
  }
  // Both entry checks are repeated because the look took time. Two calls can each have started
  // with the count at 0; the first to come back raises it to 1, and the second stops here.
  if (registry_.decoyOwnsName()) return done();
  if (attaching_ > 0) return done();
  ++attaching_;
  // From here on each path has to call this callback exactly once. A path that dropped it would
  // leave the count above 0, and makeWayForAttach would then wait without end.
  auto attached = [weak = weakSelf(), done = std::move(done)](std::optional<MountPoint> mounted) mutable {
    if (auto live = weak.lock()) {
      // It was found not attached: a mount point still recorded is stale,
      // whether this attach worked or not.
      live->mount_ = mounted;
      // Comes after mount_ is written, because the waiters it releases call detach, which does
      // nothing while no mount point is recorded.
      live->settled();
    }
    done();
  };
  // With the application's hook ensureBundle is not run and bundle_ stays empty, which is why
  // ensureAttached then relies on the recorded mount point.
  if (registry_.attach) return registry_.attach(item, std::move(attached));
  attachImage(std::move(item), std::move(attached));
}

void PlaceholderFlow::attachImage(VaultItemPtr item, std::function<void(std::optional<MountPoint>)> done) {
  ensureBundle(item, [weak = weakSelf(), item, done = std::move(done)](Outcome<std::filesystem::path> bundle) mutable {
    auto self = weak.lock();
    if (!self) return done(std::nullopt);
    if (!bundle) {
      logError("ensurePlaceholderAttached: failed — " + describe(bundle.error()));
      return done(std::nullopt);
    }
    if (!self->passphrase_) {
      logError("ensurePlaceholderAttached: no passphrase after ensurePlaceholderBundle succeeded — should not happen");
      return done(std::nullopt);
    }
    self->clearFixedPlace(std::move(item), bundle.value(), std::move(done));
  });
}

// A left-over volume at the fixed place would push the placeholder to
// "KAVRI 1"; only an image of our own wrapper folder is taken away.
void PlaceholderFlow::clearFixedPlace(VaultItemPtr item, std::filesystem::path image,
                                      std::function<void(std::optional<MountPoint>)> done) {
  const auto keep = registry_.decoyWrapper();
  runBlocking(
      executor_,
      [volume = volume_, fixed = registry_.fixedMountPoint(), keep] {
        if (auto orphan = PlaceholderOrphan::find(fixed, DecoyVaultStore::wrapperRoot(), keep)) {
          try {
            // A failed detach is swallowed, and the placeholder is attached all the same.
            volume->detach(*orphan, true);
          } catch (...) {
          }
        }
      },
      [weak = weakSelf(), item, image = std::move(image), done = std::move(done)](Outcome<void>) mutable {
        auto self = weak.lock();
        // A forget during the step above may have wiped the passphrase, which attachBundle
        // dereferences without a check, and a decoy drive may have claimed the name meanwhile.
        if (!self || !self->passphrase_) return done(std::nullopt);
        if (self->registry_.decoyOwnsName()) return done(std::nullopt);
        self->attachBundle(std::move(item), std::move(image), std::move(done));
      });
}

void PlaceholderFlow::attachBundle(VaultItemPtr item, std::filesystem::path image,
                                   std::function<void(std::optional<MountPoint>)> done) {
  // The step gets its own copy of the passphrase, since forget may wipe the member while the step
  // runs. The drive's own image is looked up in the same step as the attach, to keep the gap
  // between question and mount short. Finding it gives an empty result, not an error, so it is not
  // logged as a failure.
  runBlocking(
      executor_,
      [volume = volume_, real = item->layout.containerURL(), image = std::move(image),
       passphrase = *passphrase_]() -> std::optional<MountPoint> {
        bool realAttached = false;
        try {
          realAttached = volume->isAttached(real).has_value();
        } catch (...) {
        }
        if (realAttached) {
          logDebug("ensurePlaceholderAttached: aborted, real content attached during race window");
          return std::nullopt;
        }
        return volume->attach(image, std::nullopt, passphrase, true);
      },
      [done = std::move(done)](Outcome<std::optional<MountPoint>> attached) mutable {
        if (!attached) {
          logError("ensurePlaceholderAttached: failed — " + describe(attached.error()));
          return done(std::nullopt);
        }
        if (attached.value()) {
          logDebug("ensurePlaceholderAttached: attached at " + attached.value()->path.string());
        }
        done(attached.value());
      });
}

void PlaceholderFlow::ensureBundle(VaultItemPtr item, std::function<void(Outcome<std::filesystem::path>)> done) {
  std::error_code ec;
  // The cached image counts only while it still exists on disk. If it was removed, a new one is
  // made with a new passphrase.
  if (bundle_ && std::filesystem::exists(*bundle_, ec)) {
    logDebug("ensurePlaceholderBundle: reusing cached bundle " + bundle_->string());
    return done(Outcome<std::filesystem::path>::success(*bundle_));
  }
  const std::string id = item->header.vaultID;
  const bool limit = registry_.limited(*item);
  // The passphrase is the text of 32 random bytes; it never leaves memory.
  const SecureBytes random = SecureBytes::random(32);
  // Shared between the worker, which creates the image with it, and the continuation, which either
  // moves it into the member or wipes it.
  auto passphrase = std::make_shared<SecureBytes>(SecureBytes::fromText(Base64URL::encode(random)));
  random.zeroize();
  struct Made {
    std::filesystem::path path;
  };
  runBlocking(
      executor_,
      [volume = volume_, limitImage = registry_.limitNewImage, item, id, limit, passphrase]() {
        std::int64_t sizeMB = 0;
        try {
          sizeMB = DecoyVaultStore::readLayout(item->layout.containerURL()).totalBytes / 1048576;
        } catch (...) {
          sizeMB = RegistryTypes::defaultCapacityMB(item->layout.root);
        }
        const auto root = DecoyVaultStore::wrapperRoot();
        std::filesystem::create_directories(root);
        // Replaces whatever mode the folder had with 0700, so a folder that already existed is
        // closed to other users as well.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all);
        const auto path = root / (Randomness::uuid(true) + ".sparsebundle");
        logDebug("ensurePlaceholderBundle: creating " + path.string() + " size=" + std::to_string(sizeMB) + "MB");
        try {
          volume->create(path, sizeMB, volumeName, *passphrase);
        } catch (const std::exception& e) {
          logError(std::string("ensurePlaceholderBundle: hdiutil create failed — ") + e.what());
          // Rethrown after logging, so that the continuation receives a failed outcome and stores
          // neither path nor passphrase.
          throw;
        }
        if (limit) {
          if (const auto end = RegistryTypes::partitionLimitEnd(id, item->layout.containerURL())) {
            try {
              // Unlike a failed creation, a limit that fails with a standard exception is only
              // logged, and the image is used without it.
              limitImage(path, *passphrase, *end);
            } catch (const std::exception& e) {
              logError(std::string("ensurePlaceholderBundle: partition limit failed — ") + e.what());
            }
          }
        }
        return Made{path};
      },
      [weak = weakSelf(), passphrase, done = std::move(done)](Outcome<Made> made) mutable {
        auto self = weak.lock();
        if (!self || !made) {
          passphrase->zeroize();
          if (!made) return done(Outcome<std::filesystem::path>::failure(made.error()));
          return done(Outcome<std::filesystem::path>::failure(std::make_exception_ptr(FenwardenError::cancelled())));
        }
        // Image path and passphrase are replaced together, as either is useless without its
        // partner. A passphrase still held here belongs to an image that is gone from disk.
        if (self->passphrase_) self->passphrase_->zeroize();
        self->bundle_ = made.value().path;
        self->passphrase_ = std::move(*passphrase);
        done(Outcome<std::filesystem::path>::success(made.value().path));
      });
}

void PlaceholderFlow::detach(std::function<void()> done) {
  if (!done) done = [] {};
  // Looks only at a recorded mount point; an attach still under way has none yet and is left to
  // makeWayForAttach.
  if (!mount_) return done();
  // Two drives making way at once share one detach.
  if (detachWaiters_) return detachWaiters_->push_back(std::move(done));
  detachWaiters_ = std::make_shared<std::vector<std::function<void()>>>();
  detachWaiters_->push_back(std::move(done));
  runBlocking(
      executor_, [volume = volume_, mounted = *mount_] { volume->detachScratch(mounted, true); },
      [weak = weakSelf(), waiters = detachWaiters_](Outcome<void> detached) {
        if (auto self = weak.lock()) {
          if (!detached) logError("detachPlaceholder: failed — " + describe(detached.error()));
          // Dropped after a failed detach too, so for an image made here the next ensureAttached
          // goes by the tool's answer and not by this record.
          self->mount_.reset();
          self->detachWaiters_.reset();
        }
        // Runs after the members are reset, since a waiter may ask for another detach or attach.
        // The list is held by this callback, so the waiters are called even when the flow is gone.
        for (auto& waiter : *waiters) waiter();
      });
}

void PlaceholderFlow::forget(std::function<void()> done) {
  if (!done) done = [] {};
  detach([weak = weakSelf(), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return done();
    // The path is taken out and the passphrase wiped before the deletion starts, so an attach
    // requested meanwhile makes a new image instead of reusing one that is being removed.
    const auto bundle = std::exchange(self->bundle_, std::nullopt);
    if (self->passphrase_) self->passphrase_->zeroize();
    self->passphrase_.reset();
    if (!bundle) return done();
    runBlocking(
        self->executor_,
        [bundle] {
          std::error_code ec;
          // A sparse bundle is a directory, hence remove_all; the error code keeps a failed
          // removal from throwing.
          std::filesystem::remove_all(*bundle, ec);
        },
        [done = std::move(done)](Outcome<void>) { done(); });
  });
}

// The counter rises first, so a look that began at 3 finds 4 on its return and gives up. An attach
// already past that point cannot be called back: the first detach removes what is mounted now, and
// the second, once the count is 0, removes what landed since. If nothing landed, the second
// returns at once.
void PlaceholderFlow::makeWayForAttach(std::function<void()> done) {
  ++madeWay_;
  detach([weak = weakSelf(), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return done();
    self->whenSettled([weak, done = std::move(done)]() mutable {
      auto live = weak.lock();
      if (!live) return done();
      live->detach(std::move(done));
    });
  });
}

// A placeholder attach under way may still land after the placeholder was
// taken away for another attach: that waits for it and takes it away again.
void PlaceholderFlow::whenSettled(std::function<void()> done) {
  if (attaching_ == 0) return done();
  settledWaiters_.push_back(std::move(done));
}

void PlaceholderFlow::settled() {
  if (--attaching_ > 0) return;
  // Swapped out before the loop, because a waiter may lead to a new attach and a new entry in this
  // list, and growing a vector while iterating over it would invalidate the loop.
  auto waiting = std::exchange(settledWaiters_, {});
  for (auto& w : waiting) w();
}

}  // namespace kavri
