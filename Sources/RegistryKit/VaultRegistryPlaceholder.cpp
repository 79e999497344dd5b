// The placeholder volume: while a drive is locked an empty, read-only
// stand-in image named "KAVRI" holds the drive's usual mount point. It gives
// way to every real attach and to the decoy drive, and it keeps away while a
// decoy drive is being opened, so the decoy gets the usual name and place.
// One placeholder for the whole application; its passphrase lives only in
// memory, so the image is of no use beyond this run.
#include <sys/stat.h>

#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "RegistryKit/PlaceholderOrphan.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

constexpr const char* volumeName = "KAVRI";

void logDebug(const std::string& line) { Log::system("placeholder", line); }
void logError(const std::string& line) { Log::system("placeholder", line); }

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

void VaultRegistry::ensurePlaceholderAttached(VaultItemPtr item, std::function<void()> done) {
  if (!done) done = [] {};
  logDebug("ensurePlaceholderAttached: called for " + item->id);
  // A decoy drive that is open, or on its way, owns the name "KAVRI". This
  // step, and the two like it below, log nothing: a line for it would tell
  // that a decoy is open.
  if (decoyMount.get() || decoyOpening_) return done();
  // One placeholder for all drives: one being attached is as good as there.
  if (placeholderAttaching_ > 0) {
    logDebug("ensurePlaceholderAttached: skipped, placeholder already attached");
    return done();
  }
  struct Seen {
    bool realAttached = false;
    bool placeholderAttached = false;
  };
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, bundle = item->layout.containerURL(), placeholder = placeholderBundle_,
       mounted = placeholderMount_.has_value()] {
        Seen seen;
        try {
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
      [weak = weak_from_this(), item, before = placeholderMount_, done = std::move(done)](Outcome<Seen> seen) mutable {
        auto r = weak.lock();
        if (!r || !seen) return done();
        // Another call attached it while this one was asking.
        if (r->placeholderMount_ && r->placeholderMount_ != before) return done();
        if (seen.value().realAttached) {
          logDebug("ensurePlaceholderAttached: skipped, real content already attached");
          return done();
        }
        if (seen.value().placeholderAttached) {
          logDebug("ensurePlaceholderAttached: skipped, placeholder already attached");
          return done();
        }
        if (r->decoyMount.get() || r->decoyOpening_) return done();
        if (r->placeholderAttaching_ > 0) return done();
        ++r->placeholderAttaching_;
        auto attached = [weak, done = std::move(done)](std::optional<MountPoint> mounted) mutable {
          if (auto live = weak.lock()) {
            // It was found not attached: a mount point still recorded is
            // stale, whether this attach worked or not.
            live->placeholderMount_ = mounted;
            live->placeholderSettled();
          }
          done();
        };
        if (r->parts_.attachPlaceholder) return r->parts_.attachPlaceholder(item, std::move(attached));
        r->attachPlaceholderImage(item, std::move(attached));
      });
}

void VaultRegistry::attachPlaceholderImage(VaultItemPtr item, std::function<void(std::optional<MountPoint>)> done) {
  ensurePlaceholderBundle(item, [weak = weak_from_this(), item, done = std::move(done)](
                                    Outcome<std::filesystem::path> bundle) mutable {
    auto r = weak.lock();
    if (!r) return done(std::nullopt);
    if (!bundle) {
      logError("ensurePlaceholderAttached: failed — " + describe(bundle.error()));
      return done(std::nullopt);
    }
    if (!r->placeholderPassphrase_) {
      logError("ensurePlaceholderAttached: no passphrase after ensurePlaceholderBundle succeeded — should not happen");
      return done(std::nullopt);
    }
    // A left-over volume at the fixed place would push the placeholder to
    // "KAVRI 1"; only an image of our own wrapper folder is taken away.
    runBlocking(
        r->parts_.executor,
        [volume = r->parts_.volume, fixed = r->tools().fixedMountPoint(),
         keep = r->decoySession_ ? std::optional(r->decoySession_->wrapper) : std::nullopt] {
          if (auto orphan = PlaceholderOrphan::find(fixed, DecoyVaultStore::wrapperRoot(), keep)) {
            try {
              volume->detach(*orphan, true);
            } catch (...) {
            }
          }
        },
        [weak, item, path = bundle.value(), done = std::move(done)](Outcome<void>) mutable {
          auto s = weak.lock();
          if (!s || !s->placeholderPassphrase_) return done(std::nullopt);
          if (s->decoyMount.get() || s->decoyOpening_) return done(std::nullopt);
          runBlocking(
              s->parts_.executor,
              [volume = s->parts_.volume, real = item->layout.containerURL(), path,
               passphrase = *s->placeholderPassphrase_]() -> std::optional<MountPoint> {
                bool realAttached = false;
                try {
                  realAttached = volume->isAttached(real).has_value();
                } catch (...) {
                }
                if (realAttached) {
                  logDebug("ensurePlaceholderAttached: aborted, real content attached during race window");
                  return std::nullopt;
                }
                return volume->attach(path, std::nullopt, passphrase, true);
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
        });
  });
}

void VaultRegistry::ensurePlaceholderBundle(VaultItemPtr item,
                                            std::function<void(Outcome<std::filesystem::path>)> done) {
  std::error_code ec;
  if (placeholderBundle_ && std::filesystem::exists(*placeholderBundle_, ec)) {
    logDebug("ensurePlaceholderBundle: reusing cached bundle " + placeholderBundle_->string());
    return done(Outcome<std::filesystem::path>::success(*placeholderBundle_));
  }
  const std::string id = item->header.vaultID;
  const bool limit = flag(realPartitionLimitedKey, id) && item->header.policy.requirePIN;
  // The passphrase is the text of 32 random bytes; it never leaves memory.
  const SecureBytes random = SecureBytes::random(32);
  auto passphrase = std::make_shared<SecureBytes>(SecureBytes::fromText(Base64URL::encode(random)));
  random.zeroize();
  struct Made {
    std::filesystem::path path;
  };
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, limitImage = tools().limitNewImage, item, id, limit, passphrase,
       capacity = &VaultRegistry::defaultCapacityMB]() {
        std::int64_t sizeMB = 0;
        try {
          sizeMB = DecoyVaultStore::readLayout(item->layout.containerURL()).totalBytes / 1048576;
        } catch (...) {
          sizeMB = capacity(item->layout.root);
        }
        const auto root = DecoyVaultStore::wrapperRoot();
        std::filesystem::create_directories(root);
        std::filesystem::permissions(root, std::filesystem::perms::owner_all);
        const auto path = root / (Randomness::uuid(true) + ".sparsebundle");
        logDebug("ensurePlaceholderBundle: creating " + path.string() + " size=" + std::to_string(sizeMB) + "MB");
        try {
          volume->create(path, sizeMB, volumeName, *passphrase);
        } catch (const std::exception& e) {
          logError(std::string("ensurePlaceholderBundle: hdiutil create failed — ") + e.what());
          throw;
        }
        if (limit) {
          if (const auto end = partitionLimitEnd(id, item->layout.containerURL())) {
            try {
              limitImage(path, *passphrase, *end);
            } catch (const std::exception& e) {
              logError(std::string("ensurePlaceholderBundle: partition limit failed — ") + e.what());
            }
          }
        }
        return Made{path};
      },
      [weak = weak_from_this(), passphrase, done = std::move(done)](Outcome<Made> made) mutable {
        auto r = weak.lock();
        if (!r || !made) {
          passphrase->zeroize();
          if (!made) return done(Outcome<std::filesystem::path>::failure(made.error()));
          return done(Outcome<std::filesystem::path>::failure(std::make_exception_ptr(FenwardenError::cancelled())));
        }
        if (r->placeholderPassphrase_) r->placeholderPassphrase_->zeroize();
        r->placeholderBundle_ = made.value().path;
        r->placeholderPassphrase_ = std::move(*passphrase);
        done(Outcome<std::filesystem::path>::success(made.value().path));
      });
}

void VaultRegistry::detachPlaceholder(std::function<void()> done) {
  if (!done) done = [] {};
  if (!placeholderMount_) return done();
  runBlocking(
      parts_.executor, [volume = parts_.volume, mounted = *placeholderMount_] { volume->detachScratch(mounted, true); },
      [weak = weak_from_this(), done = std::move(done)](Outcome<void> detached) {
        if (auto r = weak.lock()) {
          if (!detached) logError("detachPlaceholder: failed — " + describe(detached.error()));
          r->placeholderMount_.reset();
        }
        done();
      });
}

void VaultRegistry::forgetPlaceholder(std::function<void()> done) {
  if (!done) done = [] {};
  detachPlaceholder([weak = weak_from_this(), done = std::move(done)]() mutable {
    auto r = weak.lock();
    if (!r) return done();
    const auto bundle = std::exchange(r->placeholderBundle_, std::nullopt);
    if (r->placeholderPassphrase_) r->placeholderPassphrase_->zeroize();
    r->placeholderPassphrase_.reset();
    if (!bundle) return done();
    runBlocking(
        r->parts_.executor,
        [bundle] {
          std::error_code ec;
          std::filesystem::remove_all(*bundle, ec);
        },
        [done = std::move(done)](Outcome<void>) { done(); });
  });
}

void VaultRegistry::makeWayForAttach(std::function<void()> done) {
  detachPlaceholder([weak = weak_from_this(), done = std::move(done)]() mutable {
    auto r = weak.lock();
    if (!r) return done();
    r->whenPlaceholderSettled([weak, done = std::move(done)]() mutable {
      auto s = weak.lock();
      if (!s) return done();
      s->detachPlaceholder(std::move(done));
    });
  });
}

// A placeholder attach under way may still land after the placeholder was
// taken away for another attach: that waits for it and takes it away again.
void VaultRegistry::whenPlaceholderSettled(std::function<void()> done) {
  if (placeholderAttaching_ == 0) return done();
  placeholderSettledWaiters_.push_back(std::move(done));
}

void VaultRegistry::placeholderSettled() {
  if (--placeholderAttaching_ > 0) return;
  auto waiting = std::exchange(placeholderSettledWaiters_, {});
  for (auto& w : waiting) w();
}

}  // namespace kavri
