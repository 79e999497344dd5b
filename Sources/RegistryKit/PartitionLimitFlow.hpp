// PartitionLimitFlow: limiting the real container of a drive that is
// already in use. A drive that requires a PIN keeps its file system ending
// before its decoy region; an older drive is limited after an unlock, once
// per drive at a time, and the outcome is remembered per drive in the
// settings. It holds the runs under way and the drives whose volume is being
// resized (and so may vanish for a moment without that being an eject).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "RegistryKit/RegistryFlow.hpp"
#include "RegistryKit/RegistryTypes.hpp"

namespace kavri {

class PartitionLimitFlow : public RegistryFlow<PartitionLimitFlow> {
 public:
  // What the limit asks of the registry around it; main executor.
  struct Registry {
    std::function<bool(const char* prefix, const std::string& vaultID)> flag;
    // Whether the user set a decoy password for the drive.
    std::function<bool(const std::string& vaultID)> decoyPassword;
    std::function<void(const std::string& vaultID)> markLimited;
    std::function<void(std::function<void()> done)> forgetPlaceholder;
  };
  // The registry's parts the limit works with.
  struct Parts {
    ExecutorPtr executor;
    ClockPtr clock;
    VolumeManagerPtr volume;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<AlertPort> alerts;
    RegistryTypes::ContainerTools tools;
  };

  PartitionLimitFlow(Parts parts, Registry registry);

  // VaultRegistry::enforceRealPartitionLimit.
  void enforce(VaultItemPtr item, MountPoint mountPoint, bool interactive, std::function<void()> done);
  // The drives whose volume is being resized: one may vanish for a moment,
  // which is no eject then.
  void beginResize(const std::string& vaultID) { resizing_.insert(vaultID); }
  void endResize(const std::string& vaultID) { resizing_.erase(vaultID); }
  bool resizing(const std::string& vaultID) const { return resizing_.contains(vaultID); }
  bool resizingAny() const noexcept { return !resizing_.empty(); }

 private:
  enum class LimitOutcome { alreadyLimited, shrunk, tooFull, unknown };
  struct Run;
  struct Result;
  void measured(const std::shared_ptr<Run>& run, Outcome<Result> ran);
  // Waits for the volume to be attached again: up to ten answers, a pause
  // after each "not attached".
  void awaitReattach(const std::shared_ptr<Run>& run, int asked);
  // What happens once the volume is back (or the wait gave up).
  void settle(const std::shared_ptr<Run>& run, bool gaveUp);
  void record(const std::shared_ptr<Run>& run);
  void finish(const std::shared_ptr<Run>& run, bool ranLimit);

  Parts parts_;
  Registry registry_;
  std::map<std::string, std::vector<std::function<void()>>> runs_;  // drive id → waiting runs
  std::set<std::string> resizing_;
};

}  // namespace kavri
