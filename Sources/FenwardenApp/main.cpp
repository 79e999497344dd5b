// FenwardenApp: the tray application. Builds the application object, its
// key equivalents and quit signals, hands the start-up to AppDelegate on the
// first turn of the event loop, and runs the loop.
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <memory>

#include "FenwardenApp/AppDelegate.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/AppModel.hpp"
#include "FenwardenApp/GlobalHotKey.hpp"
#include "FenwardenApp/GuardLauncher.hpp"
#include "FenwardenApp/MainMenu.hpp"
#include "FenwardenApp/PINPrompt.hpp"
#include "FenwardenApp/QuitSignals.hpp"
#include "FenwardenApp/SingleInstanceLock.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("KAVRI"));
  QApplication::setDesktopFileName(QStringLiteral(KAVRI_BUNDLE_ID));
  kavri::AppFont::applyToApplication();

  kavri::SettingsStore settings(kavri::SettingsStore::defaultFile());
  // Until the drive registry is wired in, the shell runs without drives.
  auto model = std::make_shared<kavri::StubAppModel>();
  std::unique_ptr<kavri::GlobalHotKey> panicShortcut;

  kavri::AppDelegate::Services services;
  services.settings = &settings;
  services.model = model;
  services.guard = kavri::GuardLauncher::shared().shared_from_this();
  services.acquireInstanceLock = [] { return kavri::SingleInstanceLock::acquire(); };
  services.waitForPreviousGuard = [] {
    kavri::GuardLauncher::waitForPreviousGuard(kavri::AppDelegate::previousGuardTimeout);
  };
  services.enableHeaderMirror = [] { kavri::HeaderMirror::setEnabled(true); };
  services.migrateLegacySettings = [] {};  // the registry's settings migration
  services.cleanupStaleWrappers = [] {
    kavri::DecoyVaultStore::cleanupStaleWrappers(kavri::DecoyVaultStore::wrapperRoot());
  };
  services.scheduleUpdateCheck = [](std::chrono::seconds) {};  // the update service
  services.createStatusMenu = [&panicShortcut, model] {
    // The status menu owns the panic shortcut; until it exists the shortcut
    // is held here. Refused: the application runs without it.
    panicShortcut = kavri::GlobalHotKey::create(kavri::GlobalHotKey::panicKeysym,
                                                kavri::GlobalHotKey::panicModifiers, [model] { model->panicLock(); });
  };
  services.showWelcome = [] { kavri::Log::system("app", "first run: the welcome window is not available yet"); };
  services.terminate = [] { QCoreApplication::exit(0); };

  kavri::AppDelegate delegate(std::move(services));
  kavri::MainMenu menu([&delegate] { delegate.requestQuit(); });
  kavri::QuitSignals quitSignals([&delegate] { delegate.requestQuit(); });

  // However the loop ends, no key operation stays blocked on a PIN dialog.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { kavri::PINPrompt::shutdown(); });

  QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int status = QApplication::exec();
  panicShortcut.reset();
  return status;
}
