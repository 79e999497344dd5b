// The real-container limit: a drive that requires a PIN keeps its file system
// ending before its decoy region, so the real drive never writes into the
// decoy's bands. New images are limited before they are ever mounted; an
// older drive is limited after an unlock, and the outcome is remembered per
// drive in the settings.
#include <sys/statvfs.h>

#include <unistd.h>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/Log.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/ContainerLimit.hpp"

namespace kavri {

namespace {

enum class LimitOutcome { alreadyLimited, shrunk, tooFull, unknown };

constexpr int reattachChecks = 10;
constexpr auto reattachPause = std::chrono::milliseconds(300);

std::optional<bool> statvfsReadOnly(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return (info.f_flag & ST_RDONLY) != 0;
}

void runAll(std::vector<std::function<void()>> waiters) {
  for (auto& w : waiters) w();
}

}  // namespace

VaultRegistry::ContainerTools VaultRegistry::tools() const {
  ContainerTools t = parts_.containerTools;
  if (!t.limitNewImage) t.limitNewImage = &VaultRegistry::limitNewImageNow;
  if (!t.extent) t.extent = [](const std::string& on) { return ContainerLimit::extent(on); };
  if (!t.enforce) {
    t.enforce = [](const std::string& on, std::int64_t end) { return ContainerLimit::enforce(on, end); };
  }
  if (!t.readOnly) t.readOnly = &statvfsReadOnly;
  if (!t.awaitTouch) {
    t.awaitTouch = [factory = parts_.keyProvider](double seconds, WeakExecutor replyOn, std::function<void()> done) {
      auto provider = factory([] { return std::optional<SecureBytes>(); });
      provider->awaitTouch(seconds, std::move(replyOn), [provider, done = std::move(done)](Outcome<void>) { done(); });
    };
  }
  if (!t.fixedMountPoint) t.fixedMountPoint = [] { return SharedPaths::volumesFolder(::getuid()) / "KAVRI"; };
  return t;
}

bool VaultRegistry::flag(const char* prefix, const std::string& vaultID) const {
  return parts_.settings->boolean(std::string(prefix) + vaultID, false);
}

std::optional<std::int64_t> VaultRegistry::partitionLimitEnd(const std::string& vaultID,
                                                              const std::filesystem::path& bundle) {
  try {
    const SparsebundleLayout layout = DecoyVaultStore::readLayout(bundle);
    const auto start = DecoyVault::bandStart(vaultID, layout.totalBands(), DecoyVault::reservedBands);
    if (!start) return std::nullopt;
    return layout.bandSize * *start;
  } catch (...) {
    return std::nullopt;
  }
}

void VaultRegistry::limitNewImageNow(const std::filesystem::path& bundle, const SecureBytes& passphrase,
                                     std::int64_t limitEnd) {
  ContainerLimit::enforce(bundle.string(), passphrase, limitEnd);
}

void VaultRegistry::limitNewImage(WeakExecutor replyOn, std::filesystem::path bundle, const SecureBytes& passphrase,
                                  std::int64_t limitEnd, std::function<void(Outcome<void>)> done) {
  // A copy of its own: the caller may zero its passphrase while this runs.
  auto copy = std::make_shared<SecureBytes>(passphrase.bytes());
  runBlocking(
      std::move(replyOn),
      [bundle = std::move(bundle), copy, limitEnd] {
        struct Wipe {
          const SecureBytes& bytes;
          ~Wipe() { bytes.zeroize(); }
        } wipe{*copy};
        limitNewImageNow(bundle, *copy, limitEnd);
      },
      std::move(done));
}

void VaultRegistry::markRealPartitionLimited(const std::string& vaultID) {
  parts_.settings->setBoolean(std::string(realPartitionLimitedKey) + vaultID, true);
  parts_.settings->remove(std::string(realPartitionLimitFailedKey) + vaultID);
}

void VaultRegistry::clearPartitionLimitFlags(const std::string& vaultID) {
  parts_.settings->remove(std::string(realPartitionLimitedKey) + vaultID);
  parts_.settings->remove(std::string(realPartitionLimitFailedKey) + vaultID);
}

void VaultRegistry::enforceRealPartitionLimit(VaultItemPtr item, MountPoint mountPoint, bool interactive,
                                              std::function<void()> done) {
  if (!done) done = [] {};
  const std::string id = item->header.vaultID;
  if (flag(realPartitionLimitedKey, id) || !item->header.policy.requirePIN) return done();
  // One run per drive: a second one waits and then finds the first's result.
  if (auto running = limitRuns_.find(id); running != limitRuns_.end()) {
    running->second.push_back([weak = weak_from_this(), item, mountPoint, interactive, done]() mutable {
      if (auto r = weak.lock()) return r->enforceRealPartitionLimit(item, mountPoint, interactive, std::move(done));
      done();
    });
    return;
  }
  const auto limitEnd = partitionLimitEnd(id, item->layout.containerURL());
  if (!limitEnd) return done();
  limitRuns_[id];
  // The id is marked before the first tool runs: the resize may unmount the
  // volume for a moment, which must not count as an eject.
  partitionResizeInProgress_.insert(id);
  auto finish = [weak = weak_from_this(), id, done](bool ranLimit) mutable {
    auto r = weak.lock();
    if (!r) return done();
    auto waiting = std::move(r->limitRuns_[id]);
    r->limitRuns_.erase(id);
    if (!ranLimit) r->partitionResizeInProgress_.erase(id);
    done();
    runAll(std::move(waiting));
  };
  struct Result {
    bool readOnly = false;
    LimitOutcome outcome = LimitOutcome::unknown;
  };
  runBlocking(
      parts_.executor,
      [t = tools(), path = mountPoint.path, end = *limitEnd]() {
        Result result;
        result.readOnly = t.readOnly(path).value_or(false);
        if (result.readOnly) return result;
        try {
          const auto extent = t.extent(path.string());
          if (end >= extent.end()) {
            result.outcome = LimitOutcome::alreadyLimited;
          } else {
            t.enforce(path.string(), end);
            result.outcome = LimitOutcome::shrunk;
          }
        } catch (const ContainerLimit::Failure& failure) {
          const auto kind = failure.kind();
          result.outcome = kind == ContainerLimit::Failure::Kind::limitBeforeStart ||
                                   kind == ContainerLimit::Failure::Kind::notEnoughSpace
                               ? LimitOutcome::tooFull
                               : LimitOutcome::unknown;
        } catch (...) {
          result.outcome = LimitOutcome::unknown;
        }
        return result;
      },
      [weak = weak_from_this(), item, id, interactive, finish](Outcome<Result> ran) mutable {
        auto r = weak.lock();
        if (!r) return finish(false);
        if (!ran || ran.value().readOnly) return finish(false);
        const LimitOutcome outcome = ran.value().outcome;

        // What happens once the volume is back (or the wait gave up).
        auto settle = std::make_shared<std::function<void(bool)>>();
        *settle = [weak, item, id, interactive, outcome, finish](bool gaveUp) mutable {
          auto self = weak.lock();
          if (!self) return finish(false);
          self->partitionResizeInProgress_.erase(id);
          auto act = [weak, item, id, interactive, outcome, finish]() mutable {
            auto s = weak.lock();
            if (!s) return finish(true);
            const UserInterface& ui = s->parts_.ui;
            if (outcome == LimitOutcome::alreadyLimited || outcome == LimitOutcome::shrunk) {
              s->markRealPartitionLimited(id);
              const bool tell = outcome == LimitOutcome::shrunk && interactive &&
                                s->flag(decoyPasswordConfiguredKey, id);
              s->forgetPlaceholder([ui, tell, finish]() mutable {
                if (tell) {
                  AlertRequest alert;
                  alert.title = "Finish updating your decoy drive";
                  alert.message =
                      "KAVRI now keeps your files from ever overwriting the decoy drive. To finish, lock your KAVRI "
                      "Drive and unlock it once with your decoy password.";
                  ui.alerts->present(std::move(alert), [](std::size_t) {});
                }
                finish(true);
              });
              return;
            }
            if (outcome == LimitOutcome::tooFull) {
              const bool before = s->flag(realPartitionLimitFailedKey, id);
              s->parts_.settings->setBoolean(std::string(realPartitionLimitFailedKey) + id, true);
              if (interactive && !before && s->flag(decoyPasswordConfiguredKey, id)) {
                AlertRequest alert;
                alert.title = "Decoy drive unavailable";
                alert.message =
                    "Your KAVRI Drive already holds files where the decoy drive is stored, so the decoy drive can’t "
                    "be used safely anymore. Your files aren’t affected.";
                ui.alerts->present(std::move(alert), [](std::size_t) {});
              }
            }
            finish(true);
          };
          if (!gaveUp) return act();
          // The coordinator answers on its own executor.
          auto shared = std::make_shared<decltype(act)>(std::move(act));
          item->coordinator()->send(VaultEvent::ExternallyUnmounted{},
                                    [main = WeakExecutor(self->parts_.executor), shared] {
                                      postIfAlive(main, [shared] { (*shared)(); });
                                    });
        };

        // Waits for the volume to be attached again: up to ten answers, a
        // pause after each "not attached".
        auto poll = std::make_shared<std::function<void(int)>>();
        *poll = [weak, item, settle, poll](int asked) {
          auto self = weak.lock();
          if (!self) return (*settle)(false);
          runBlocking(
              self->parts_.executor,
              [volume = self->parts_.volume, bundle = item->layout.containerURL()] { return volume->isAttached(bundle); },
              [weak, settle, poll, asked](Outcome<std::optional<MountPoint>> attached) {
                auto s = weak.lock();
                if (!s) return (*settle)(false);
                if (attached && attached.value()) {
                  *poll = nullptr;
                  return (*settle)(false);
                }
                s->parts_.clock->schedule(reattachPause, s->parts_.executor, [settle, poll, asked] {
                  if (asked + 1 < reattachChecks) return (*poll)(asked + 1);
                  *poll = nullptr;
                  (*settle)(true);
                });
              });
        };
        (*poll)(0);
      });
}

}  // namespace kavri
