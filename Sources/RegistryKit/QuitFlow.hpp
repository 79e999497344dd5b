// QuitFlow: locking for quitting. Every drive image of the application comes
// off the system, directly through the volume manager and without the
// coordinators (no grace period, notice or retry). What stays busy is left to
// the guard.
//
// From the first call on the registry is quitting: no unlock starts any
// more, and one already under way is ended (waiting for its touch) or locked
// as soon as its attach completes; the images are detached once no attach is
// under way, so none completes after the answer with nobody left to detach it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "RegistryKit/RegistryFlow.hpp"
#include "RegistryKit/RegistryTypes.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class QuitFlow : public RegistryFlow<QuitFlow> {
 public:
  // What quitting asks of the registry around it; main executor.
  struct Registry {
    std::function<std::vector<VaultItemPtr>()> drives;
    // Forgets what the add-key flow kept.
    std::function<void()> cancelAddKey;
    // Cancels every security-key operation in flight.
    std::function<void()> cancelKeyOperations;
    std::function<void(std::function<void()> done)> lockDecoy;
    std::function<void(std::function<void()> done)> detachPlaceholder;
  };

  QuitFlow(ExecutorPtr executor, ClockPtr clock, VolumeManagerPtr volume, Registry registry);

  // VaultRegistry::lockAllForQuit.
  void lockAll(std::function<void()> done);
  bool quitting() const noexcept { return quitting_; }

 private:
  struct Wait;
  void afterDecoyLocked(std::function<void()> done);
  void whenNothingUnderWay(std::function<void()> done);
  void detachAll(std::function<void()> done);

  ExecutorPtr executor_;
  ClockPtr clock_;
  VolumeManagerPtr volume_;
  Registry registry_;
  bool quitting_ = false;
  std::vector<std::shared_ptr<Wait>> waits_;
};

}  // namespace kavri
