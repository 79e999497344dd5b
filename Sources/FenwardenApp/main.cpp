// FenwardenApp: the tray application. Answers the options that need no
// display, builds the application object, its key equivalents and quit
// signals, hands the start-up to AppDelegate on the first turn of the event
// loop, and runs the loop.
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "FenwardenApp/AppDelegate.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/AppModel.hpp"
#include "FenwardenApp/CommandLine.hpp"
#include "FenwardenApp/GlobalHotKey.hpp"
#include "FenwardenApp/GuardLauncher.hpp"
#include "FenwardenApp/IdleTimeNotice.hpp"
#include "FenwardenApp/InstanceChannel.hpp"
#include "FenwardenApp/MainMenu.hpp"
#include "FenwardenApp/MenuWindowViews.hpp"
#include "FenwardenApp/MenuWindows.hpp"
#include "FenwardenApp/PINPrompt.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/QuitSignals.hpp"
#include "FenwardenApp/RegistryAppModel.hpp"
#include "FenwardenApp/SettingsRestoredNotice.hpp"
#include "FenwardenApp/SingleInstanceLock.hpp"
#include "FenwardenApp/StatusMenuActions.hpp"
#include "FenwardenApp/StatusMenuController.hpp"
#include "FenwardenApp/UpdateDialogs.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/HeaderMirror.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/LegacyMigration.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "UpdateKit/UpdateService.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"

namespace {

std::vector<std::string_view> argumentsOf(int argc, char** argv) { return {argv + std::min(argc, 1), argv + argc}; }

int printVersion() {
  const auto version = kavri::UpdateBuild::runningVersion();
  std::printf("KAVRI %s\n", version ? version->description().c_str() : "(version unknown)");
  return 0;
}

// The toolkit ends the process with abort() when the display it was given
// cannot be opened; while the application object is built, that becomes a
// sentence and status 1, as the manual page promises.
void failedStart(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return;
  }
  // The toolkit's own sentence blames its installation ("Reinstalling the
  // application may fix this problem"), which is not the matter here: the
  // lines it logged before this one say which display it tried.
  static_cast<void>(message);
  std::fputs("FenwardenApp: the display could not be opened: start KAVRI in a desktop session\n", stderr);
  std::_Exit(1);
}

// `FenwardenApp --lock-all`: asks the instance that runs to lock every
// drive, and ends. Needs no display, so it works from any shortcut.
int lockAll(int argc, char** argv) {
  QCoreApplication core(argc, argv);
  if (kavri::InstanceChannel::ask(kavri::InstanceChannel::Request::lockAll)) return 0;
  std::fputs("KAVRI is not running here: there is no drive to lock.\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = argumentsOf(argc, argv);
  switch (kavri::CommandLine::requestOf(arguments)) {
    case kavri::CommandLine::Request::help:
      std::fputs(kavri::CommandLine::helpText().c_str(), stdout);
      return 0;
    case kavri::CommandLine::Request::version:
      return printVersion();
    case kavri::CommandLine::Request::lockAll:
      return lockAll(argc, argv);
    case kavri::CommandLine::Request::unknownOption:
      std::fprintf(stderr, "FenwardenApp: unknown option %s\n\n%s",
                   kavri::CommandLine::unknownOption(arguments).value_or("").c_str(),
                   kavri::CommandLine::helpText().c_str());
      return 2;
    case kavri::CommandLine::Request::run:
      break;
  }
  if (const auto missing = kavri::CommandLine::missingDisplay(arguments, [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
      })) {
    std::fprintf(stderr, "FenwardenApp: %s\n", missing->c_str());
    return 1;
  }
  const auto previousHandler = qInstallMessageHandler(failedStart);
  QApplication app(argc, argv);
  qInstallMessageHandler(previousHandler);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("KAVRI"));
  QApplication::setDesktopFileName(QStringLiteral(KAVRI_BUNDLE_ID));
  // "About KAVRI" shows the same version the update check compares.
  if (const auto version = kavri::UpdateBuild::runningVersion()) {
    QApplication::setApplicationVersion(QString::fromStdString(version->description()));
  }
  kavri::AppFont::applyToApplication();

  auto settings = std::make_shared<kavri::SettingsStore>(kavri::SettingsStore::defaultFile());
  const auto mainExecutor = kavri::QtMainExecutor::create();
  const auto clock = kavri::systemClock();

  // Made here, started by the delegate's start-up in its turn.
  kavri::VaultRegistry::Parts parts;
  parts.executor = mainExecutor;
  parts.settings = settings;
  parts.ui = kavri::makeQtUserInterface();
  parts.clock = clock;
  parts.idleSeconds = kavri::IdleTimeNotice::source(mainExecutor, {}, {}, settings);
  parts.volume = std::make_shared<kavri::HdiutilVolumeManager>();
  parts.keyProvider = [](kavri::LibFido2Provider::PINSource pin) {
    return std::make_shared<kavri::LibFido2Provider>(std::nullopt, std::move(pin));
  };
  const auto registry = kavri::VaultRegistry::create(std::move(parts));
  kavri::VaultRegistry::installShared(registry);
  auto model = std::make_shared<kavri::RegistryAppModel>(registry);
  std::shared_ptr<kavri::UpdateService> updates;

  kavri::AppDelegate::Services services;
  services.settings = settings.get();
  services.model = model;
  services.guard = kavri::GuardLauncher::shared().shared_from_this();
  services.acquireInstanceLock = [] { return kavri::SingleInstanceLock::acquire(); };
  // The instance that holds the lock may still be starting (two starts at
  // once): it is waited for and shown rather than this start ending silently.
  services.reachRunningInstance = [] {
    if (!kavri::InstanceChannel::ask(kavri::InstanceChannel::Request::activate, true)) {
      std::fputs("KAVRI is already running here but did not answer.\n", stderr);
    }
  };
  services.waitForPreviousGuard = [] {
    kavri::GuardLauncher::waitForPreviousGuard(kavri::AppDelegate::previousGuardTimeout);
  };
  services.enableHeaderMirror = [] { kavri::HeaderMirror::setEnabled(true); };
  services.migrateLegacySettings = [settings] { kavri::LegacyMigration::migrateIfNeeded(*settings); };
  services.cleanupStaleWrappers = [] {
    kavri::DecoyVaultStore::cleanupStaleWrappers(kavri::DecoyVaultStore::wrapperRoot());
  };
  // The delegate asks only when automatic checks are on; the service reads
  // the same switch and arms its own first check.
  services.scheduleUpdateCheck = [&updates](std::chrono::seconds) {
    if (updates) updates->scheduleAtStartUp();
  };
  services.createUpdateService = [&updates, mainExecutor, clock, settings] {
    updates = kavri::UpdateService::create(mainExecutor, clock, settings);
  };
  kavri::MenuWindows::Parts windowParts;
  windowParts.registry = registry;
  kavri::MenuWindowViews::install(windowParts, registry);
  kavri::MenuWindows windows(std::move(windowParts));
  std::unique_ptr<kavri::StatusMenuActions> menuActions;
  std::unique_ptr<kavri::StatusMenuController> menuController;
  std::unique_ptr<kavri::InstanceChannel> channel;
  kavri::AppDelegate* delegatePointer = nullptr;
  services.createStatusMenu = [&, registry, settings] {
    kavri::StatusMenuActions::Parts actionParts;
    actionParts.registry = registry;
    actionParts.updates = updates;
    actionParts.settings = settings;
    if (updates) kavri::UpdateDialogs::create(updates)->hookInto(actionParts.hooks);
    actionParts.quit = [&delegatePointer] {
      if (delegatePointer) delegatePointer->requestQuit();
    };
    windows.fillHooks(actionParts.hooks);
    menuActions = std::make_unique<kavri::StatusMenuActions>(std::move(actionParts));
    kavri::StatusMenuController::Sources sources;
    sources.registry = registry;
    sources.updates = updates;
    sources.settings = settings;
    // Refused: the application runs without the shortcut, and the user is
    // given the command to bind instead.
    sources.registerPanicShortcut = [settings](std::function<void()> action) {
      auto shortcut = kavri::GlobalHotKey::create(kavri::GlobalHotKey::panicKeysym,
                                                  kavri::GlobalHotKey::panicModifiers, std::move(action));
      if (!shortcut) kavri::InstanceChannel::tellNoPanicShortcut(*settings);
      return shortcut;
    };
    sources.quit = [&delegatePointer] {
      if (delegatePointer) delegatePointer->requestQuit();
    };
    auto* actions = menuActions.get();
    menuController = std::make_unique<kavri::StatusMenuController>(
        std::move(sources),
        [actions](const kavri::MenuEntry& entry, const kavri::MenuInputs& inputs) { actions->perform(entry, inputs); });
    // From here a second start of the program reaches this one.
    kavri::InstanceChannel::Handlers handlers;
    handlers.activate = [&menuController] {
      if (menuController) menuController->bringForward();
    };
    handlers.lockAll = [weak = std::weak_ptr<kavri::VaultRegistry>(registry)] {
      if (auto r = weak.lock()) r->panicLock();
    };
    channel = std::make_unique<kavri::InstanceChannel>(std::move(handlers));
    channel->serve();
  };
  services.showWelcome = [&windows] { windows.showWelcome(); };
  services.tellSettingsRestored = [settings] { kavri::SettingsRestoredNotice::showIfRestored(*settings); };
  services.terminate = [] { QCoreApplication::exit(0); };

  kavri::AppDelegate delegate(std::move(services));
  delegatePointer = &delegate;
  kavri::MainMenu menu([&delegate] { delegate.requestQuit(); });
  kavri::QuitSignals quitSignals([&delegate] { delegate.requestQuit(); });

  // However the loop ends, no key operation stays blocked on a PIN dialog.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { kavri::PINPrompt::shutdown(); });

  QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
  const int status = QApplication::exec();
  channel.reset();
  menuController.reset();
  // Work the quit started off the main thread (a discarded new drive's
  // folder, a download's temporary file) finishes before the process ends.
  kavri::waitForBlockingWork(std::chrono::seconds(10));
  return status;
}
