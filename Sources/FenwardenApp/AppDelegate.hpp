// The application's start-up, in one fixed order on the main thread, and its
// quit, through one requestQuit() that the menu, Ctrl+Q and the termination
// signals all reach, so every drive is locked before the process ends.
//
// Every step is a service handed in, so the order and the quit are tested
// with recording fakes; main.cpp hands in the real ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kavri {

class AppModel;
class GuardLauncher;
class SettingsStore;

class AppDelegate {
 public:
  // "welcomeShown": the first-run welcome window has been shown once.
  static constexpr const char* welcomeShownKey = "welcomeShown";
  // "autoCheckUpdates": automatic update checks are on.
  static constexpr const char* autoCheckUpdatesKey = "autoCheckUpdates";
  static constexpr std::chrono::seconds previousGuardTimeout{15};
  static constexpr std::chrono::seconds firstUpdateCheckDelay{120};

  struct Services {
    SettingsStore* settings = nullptr;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<GuardLauncher> guard;
    // True when this instance may run (the single-instance lock).
    std::function<bool()> acquireInstanceLock;
    // Asks the instance that holds the lock to come forward.
    std::function<void()> reachRunningInstance;
    // Blocks until a guard of an earlier run has let go of its lock.
    std::function<void()> waitForPreviousGuard;
    std::function<void()> enableHeaderMirror;
    // Copies the older product's settings once (the registry's migration).
    std::function<void()> migrateLegacySettings;
    std::function<void()> cleanupStaleWrappers;
    // Creates the update service (always), then, when automatic checks are
    // on, its first automatic check.
    std::function<void()> createUpdateService;
    std::function<void(std::chrono::seconds after)> scheduleUpdateCheck;
    // The status menu (status item, menu, panic shortcut) and its welcome
    // window; the status menu's own work builds them.
    std::function<void()> createStatusMenu;
    std::function<void()> showWelcome;
    // Tells the user what the settings store restored at its load, if it
    // had to (a damaged or missing file).
    std::function<void()> tellSettingsRestored;
    // Ends the event loop; the process then exits.
    std::function<void()> terminate;
  };

  explicit AppDelegate(Services services);

  // The start-up sequence; returns false when another instance runs (which
  // was asked to come forward; this one has asked to terminate).
  bool applicationDidFinishLaunching();

  // Stops restarting the guard and answers every waiting prompt; with drives
  // registered it terminates once they are all locked, else at once. A
  // second request while the first is under way changes nothing.
  void requestQuit();

  bool quitting() const noexcept { return quitting_; }

 private:
  Services services_;
  bool quitting_ = false;
};

}  // namespace kavri
