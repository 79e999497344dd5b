// What the application shell needs of the drive registry, and nothing more:
// start it, ask whether any drive is registered, lock everything for
// quitting, and lock everything at once for the panic shortcut. The
// registry's adapter implements it; until the registry is wired in, the
// shell runs on StubAppModel (no drives).
//
// Every call is made on the main thread; completions come back on it.
#pragma once

#include <functional>
#include <memory>

namespace kavri {

class AppModel {
 public:
  virtual ~AppModel() = default;

  // Loads the persisted drive list and starts reconciliation and the
  // watchers; returns at once (the work continues on the main executor).
  virtual void start() = 0;
  // Whether any drive is registered; read when quitting.
  virtual bool hasVaults() const = 0;
  // Locks the decoy drive, detaches the placeholder and detaches every drive
  // directly; `done` runs on the main thread once finished, whatever failed.
  virtual void lockAllForQuit(std::function<void()> done) = 0;
  // The panic shortcut: locks every drive at once.
  virtual void panicLock() = 0;
  // Deletes a new drive that was made but not yet confirmed (its create
  // window is still open), as closing that window does, and one still being
  // made.
  virtual void discardPendingCreate() = 0;
};

// No registry yet: no drives, nothing to lock.
class StubAppModel final : public AppModel {
 public:
  void start() override {}
  bool hasVaults() const override { return false; }
  void lockAllForQuit(std::function<void()> done) override {
    if (done) done();
  }
  void panicLock() override {}
  void discardPendingCreate() override {}
};

}  // namespace kavri
