/*
 * Takes one drive through a chain of asynchronous steps: check and mark it, measure and perhaps
 * shrink its container on a worker, poll until the volume is attached again, clear the mark,
 * record the outcome, and release the calls that waited. A shared Run travels along the chain with
 * the outcome and the caller's callback. Continuations hold the flow weakly and call the run's
 * callback themselves when the flow is gone.
 */
#include "RegistryKit/PartitionLimitFlow.hpp"

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "VolumeKit/ContainerLimit.hpp"

namespace kavri {

namespace {

// A check and a 300 ms pause make one round, so a volume that stays away is given up after ten
// rounds: 3 seconds plus the time of the checks.
constexpr int reattachChecks = 10;
constexpr auto reattachPause = std::chrono::milliseconds(300);

}  // namespace

struct PartitionLimitFlow::Result {
  bool readOnly = false;
  LimitOutcome outcome = LimitOutcome::unknown;
};

// One drive's run, from the measure to the outcome recorded.
struct PartitionLimitFlow::Run {
  VaultItemPtr item;
  std::string id;
  bool interactive = false;
  LimitOutcome outcome = LimitOutcome::unknown;
  std::function<void()> done;
};

PartitionLimitFlow::PartitionLimitFlow(Parts parts, Registry registry)
    : parts_(std::move(parts)), registry_(std::move(registry)) {}

void PartitionLimitFlow::enforce(VaultItemPtr item, MountPoint mountPoint, bool interactive,
                                 std::function<void()> done) {
  if (!done) done = [] {};
  const std::string id = item->header.vaultID;
  if (registry_.flag(RegistryTypes::realPartitionLimitedKey, id) || !item->header.policy.requirePIN) return done();
  // Only a drive open where the run was asked for is resized: one locked
  // since (a run that waited for another, say) has nothing there to limit,
  // and whatever is mounted there now is not its file system.
  if (item->mountPointURL() != mountPoint.path) return done();
  // One run per drive: a second one waits and then finds the first's result.
  if (auto running = runs_.find(id); running != runs_.end()) {
    // The waiter calls enforce again from the top, not just its callback, so the flag and the
    // mount point are judged as the first run left them. If that run did not get the drive marked
    // as limited, the waiter makes a measurement of its own.
    running->second.push_back([weak = weakSelf(), item, mountPoint, interactive, done]() mutable {
      if (auto self = weak.lock()) return self->enforce(item, mountPoint, interactive, std::move(done));
      done();
    });
    return;
  }
  const auto limitEnd = RegistryTypes::partitionLimitEnd(id, item->layout.containerURL());
  if (!limitEnd) return done();
  // The entry, even with an empty list, is what marks a run as under way. It is made after the
  // last early return, because only finish removes it; a leftover entry would make later calls for
  // this drive wait forever.
  runs_[id];
  // The id is marked before the first tool runs: the resize may unmount the
  // volume for a moment, which must not count as an eject.
  beginResize(id);
  auto run = std::make_shared<Run>(Run{std::move(item), id, interactive, LimitOutcome::unknown, std::move(done)});
  runBlocking(
      parts_.executor,
      [t = parts_.tools, path = mountPoint.path, end = *limitEnd]() {
        Result result;
        // No answer counts as writable, and the run goes on to measure.
        result.readOnly = t.readOnly(path).value_or(false);
        if (result.readOnly) return result;
        try {
          const auto extent = t.extent(path.string());
          // With the limit at 900, a container ending at 800 or 900 is already limited, and one
          // ending at 1000 is shrunk to end at 900.
          if (end >= extent.end()) {
            result.outcome = LimitOutcome::alreadyLimited;
          } else {
            t.enforce(path.string(), end);
            result.outcome = LimitOutcome::shrunk;
          }
        } catch (const ContainerLimit::Failure& failure) {
          const auto kind = failure.kind();
          // These two kinds say that the limit does not fit what the drive holds, which record
          // remembers and may report. Any other failure stays unknown and sets neither flag, so a
          // later unlock can try again.
          result.outcome = kind == ContainerLimit::Failure::Kind::limitBeforeStart ||
                                   kind == ContainerLimit::Failure::Kind::notEnoughSpace
                               ? LimitOutcome::tooFull
                               : LimitOutcome::unknown;
        } catch (...) {
          result.outcome = LimitOutcome::unknown;
        }
        return result;
      },
      [weak = weakSelf(), run](Outcome<Result> ran) {
        auto self = weak.lock();
        if (!self) return run->done();
        self->measured(run, std::move(ran));
      });
}

void PartitionLimitFlow::measured(const std::shared_ptr<Run>& run, Outcome<Result> ran) {
  // Nothing was resized on a read-only volume, so there is no reattach to wait for. Settle is
  // skipped on this path, and false tells finish to clear the resize mark in its place.
  if (!ran || ran.value().readOnly) return finish(run, false);
  run->outcome = ran.value().outcome;
  awaitReattach(run, 0);
}

void PartitionLimitFlow::awaitReattach(const std::shared_ptr<Run>& run, int asked) {
  runBlocking(
      parts_.executor,
      [volume = parts_.volume, bundle = run->item->layout.containerURL()] { return volume->isAttached(bundle); },
      [weak = weakSelf(), run, asked](Outcome<std::optional<MountPoint>> attached) {
        auto self = weak.lock();
        if (!self) return run->done();
        // A check that failed is treated like "not attached" and uses up one of the rounds.
        if (attached && attached.value()) return self->settle(run, false);
        self->parts_.clock->schedule(reattachPause, self->parts_.executor, [weak, run, asked] {
          auto live = weak.lock();
          if (!live) return run->done();
          if (asked + 1 < reattachChecks) return live->awaitReattach(run, asked + 1);
          live->settle(run, true);
        });
      });
}

void PartitionLimitFlow::settle(const std::shared_ptr<Run>& run, bool gaveUp) {
  // The mark goes before the event below is sent: while it is set, a missing volume does not count
  // as an eject, and after a wait that gave up it has to.
  endResize(run->id);
  if (!gaveUp) return record(run);
  // The coordinator answers on its own executor.
  run->item->coordinator()->send(VaultEvent::ExternallyUnmounted{},
                                 [main = WeakExecutor(parts_.executor), weak = weakSelf(), run] {
                                   postIfAlive(main, [weak, run] {
                                     auto self = weak.lock();
                                     if (!self) return run->done();
                                     self->record(run);
                                   });
                                 });
}

void PartitionLimitFlow::record(const std::shared_ptr<Run>& run) {
  const std::string& id = run->id;
  if (run->outcome == LimitOutcome::alreadyLimited || run->outcome == LimitOutcome::shrunk) {
    registry_.markLimited(id);
    // Decided before the placeholder is dropped, and true only for a real shrink in an interactive
    // run: a container that already ended early enough leaves the user nothing to finish.
    const bool tell = run->outcome == LimitOutcome::shrunk && run->interactive &&
                      registry_.decoyPassword(id);
    // The alert port is captured on its own, so the message still appears if the flow is gone by
    // then.
    registry_.forgetPlaceholder([weak = weakSelf(), alerts = parts_.alerts, tell, run] {
      if (tell) {
        AlertRequest alert;
        alert.title = "Finish updating your decoy drive";
        alert.message =
            "KAVRI now keeps your files from ever overwriting the decoy drive. To finish, lock your KAVRI Drive and "
            "unlock it once with your decoy password.";
        alerts->present(std::move(alert), [](std::size_t) {});
      }
      auto self = weak.lock();
      if (!self) return run->done();
      self->finish(run, true);
    });
    return;
  }
  if (run->outcome == LimitOutcome::tooFull) {
    // The old value is read before it is overwritten, so the alert belongs to the run that first
    // finds the drive too full. The limited flag stays unset, and later runs measure again.
    const bool before = registry_.flag(RegistryTypes::realPartitionLimitFailedKey, id);
    parts_.settings->setBoolean(std::string(RegistryTypes::realPartitionLimitFailedKey) + id, true);
    if (run->interactive && !before && registry_.decoyPassword(id)) {
      AlertRequest alert;
      alert.title = "Decoy drive unavailable";
      alert.message =
          "Your KAVRI Drive already holds files where the decoy drive is stored, so the decoy drive can’t be used "
          "safely anymore. Your files aren’t affected.";
      parts_.alerts->present(std::move(alert), [](std::size_t) {});
    }
  }
  finish(run, true);
}

void PartitionLimitFlow::finish(const std::shared_ptr<Run>& run, bool ranLimit) {
  // The list is moved out and the entry erased before any callback runs, since a waiter calls
  // enforce again and would otherwise queue behind a run that has ended. With two waiters, the
  // first may start a new run and the second then waits for that one.
  auto waiting = std::move(runs_[run->id]);
  runs_.erase(run->id);
  if (!ranLimit) endResize(run->id);
  run->done();
  for (auto& w : waiting) w();
}

}  // namespace kavri
