// VaultDaemon: one drive's life without the drive registry: a coordinator, a
// security-key watcher and a sleep monitor, with one loop that turns key
// insertions and removals into events. It watches neither volumes, nor the
// screen lock, nor idle time. The application uses the registry instead.
#pragma once

#include <atomic>
#include <memory>

#include "DeviceWatch/DeviceWatcher.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "FidoKit/FidoProvider.hpp"
#include "VaultKit/SleepMonitor.hpp"
#include "VaultKit/VaultCoordinator.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class VaultDaemon {
 public:
  // Where the parts come from; the defaults are the real ones (the hidraw
  // watcher with a 0.5-second debounce, logind on the system bus, a
  // coordinator on an executor of its own).
  struct Parts {
    std::shared_ptr<DeviceWatcher> watcher;
    SleepMonitor::Options sleep;
    VaultCoordinator::Environment coordinator;
  };

  VaultDaemon(VaultLayout layout, Header header, FidoProviderPtr fido, VolumeManagerPtr volume,
              VaultCoordinator::Notify notify, Parts parts = {});
  ~VaultDaemon();
  VaultDaemon(const VaultDaemon&) = delete;
  VaultDaemon& operator=(const VaultDaemon&) = delete;

  // Runs on the calling thread until the key watcher's stream ends: first
  // reconciles with an image still attached (adopted when a key is plugged
  // in, detached otherwise), then hands each key event to the coordinator,
  // in order, waiting for each.
  void run();
  // The coordinator's state; waits for it. Not from the coordinator's own
  // executor.
  VaultState currentState() const;

 private:
  // A sleep waits until the lock it ordered has ended, then lets the
  // machine go on.
  struct SleepGate {
    std::atomic<bool> pending{false};
    std::weak_ptr<SleepMonitor> monitor;
    void settled(const VaultState& state);
  };

  std::shared_ptr<SleepGate> gate_ = std::make_shared<SleepGate>();
  std::shared_ptr<VaultCoordinator> coordinator_;
  std::shared_ptr<DeviceWatcher> watcher_;
  std::shared_ptr<SleepMonitor> sleep_;
  FidoProviderPtr fido_;
};

}  // namespace kavri
