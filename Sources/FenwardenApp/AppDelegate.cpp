#include "FenwardenApp/AppDelegate.hpp"

#include "FenwardenApp/AppModel.hpp"
#include "FenwardenApp/GuardLauncher.hpp"
#include "FenwardenApp/PINPrompt.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"

namespace kavri {

namespace {

void run(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

AppDelegate::AppDelegate(Services services) : services_(std::move(services)) {}

bool AppDelegate::applicationDidFinishLaunching() {
  auto& s = services_;
  if (s.acquireInstanceLock && !s.acquireInstanceLock()) {
    // Another instance runs: no guard, no menu, no drive is touched; the
    // user who started the program again is shown the one that runs.
    run(s.reachRunningInstance);
    run(s.terminate);
    return false;
  }
  // (The tray application has no window of its own to hide from a dock.)
  run(s.waitForPreviousGuard);
  if (s.guard) {
    s.guard->setStopped(false);
    s.guard->launch();
  }
  run(s.enableHeaderMirror);
  run(s.migrateLegacySettings);
  run(s.cleanupStaleWrappers);
  if (s.model) s.model->start();
  run(s.createUpdateService);
  if (s.settings && s.settings->boolean(autoCheckUpdatesKey, false) && s.scheduleUpdateCheck) {
    s.scheduleUpdateCheck(firstUpdateCheckDelay);
  }
  run(s.createStatusMenu);
  run(s.tellSettingsRestored);
  if (s.settings && !s.settings->boolean(welcomeShownKey, false)) {
    s.settings->noteBoolean(welcomeShownKey, true);
    run(s.showWelcome);
  }
  return true;
}

void AppDelegate::requestQuit() {
  if (quitting_) return;
  quitting_ = true;
  auto& s = services_;
  // The guard notices the end by itself; it is only not restarted.
  if (s.guard) s.guard->setStopped(true);
  // A key operation blocked on a PIN dialog must not hold the quit.
  PINPrompt::shutdown();
  // A new drive the user never confirmed goes, as when its window closes.
  if (s.model) s.model->discardPendingCreate();
  if (!s.model || !s.model->hasVaults()) {
    run(s.terminate);
    return;
  }
  auto terminate = s.terminate;
  s.model->lockAllForQuit([terminate] {
    if (terminate) terminate();
  });
}

}  // namespace kavri
