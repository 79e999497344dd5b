// The background retries of a lock whose detach failed: a forced detach after
// each pause, the pause doubling from the policy's initial delay up to its
// maximum, until the image is gone or the loop is cancelled. After the
// policy's stall attempt it asks who holds the volume and reports them once.
//
// The loop's steps run on the coordinator's executor, which the loop keeps
// alive; the coordinator itself is reached only through the two callbacks,
// which hold it weakly, so a loop outlives a released coordinator and still
// gets the image detached.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "VaultKit/LockRetryPolicy.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class LockRetryLoop : public std::enable_shared_from_this<LockRetryLoop> {
 public:
  struct Parameters {
    MountPoint mountPoint;
    std::filesystem::path bundle;
    LockRetryPolicy policy;
    bool immediate = false;  // the first attempt without a pause
    VolumeManagerPtr volume;
    // Held weakly: a pause is a timer of the clock that holds the loop, and
    // the clock is the owner's (the system clock lives for the whole process).
    std::weak_ptr<Clock> clock;
    ExecutorPtr executor;
    // Both run on the executor. onStalled once per stall; onDetached once
    // the image is gone (also after a cancel that came too late to stop the
    // attempt that succeeded).
    std::function<void(std::vector<VolumeHolder>)> onStalled;
    // onDetached has the forced detach's report (empty when the image was
    // found gone).
    std::function<void(const LockRetryLoop&, DetachReport)> onDetached;
  };

  static std::shared_ptr<LockRetryLoop> start(Parameters parameters);
  ~LockRetryLoop();
  LockRetryLoop(const LockRetryLoop&) = delete;
  LockRetryLoop& operator=(const LockRetryLoop&) = delete;

  // On the executor. A pause in progress ends at once; an attempt in
  // progress runs to its end.
  void cancel();
  bool cancelled() const noexcept { return cancelled_.load(); }

 private:
  explicit LockRetryLoop(Parameters parameters);
  void pauseThen(double seconds);
  void attempt();
  void failed();
  void succeeded(DetachReport report);

  Parameters p_;
  std::atomic<bool> cancelled_{false};
  int attempt_ = 0;
  double delay_ = 0;
  TimerHandle pause_;
};

}  // namespace kavri
