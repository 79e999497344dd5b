#include "FenwardenApp/AppComposition.hpp"

#include <QApplication>
#include <QTimer>

#include <cstdio>

#include "FenwardenApp/ActivationToken.hpp"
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

namespace kavri {

AppComposition::AppComposition()
    : settings_(std::make_shared<SettingsStore>(SettingsStore::defaultFile())),
      mainExecutor_(QtMainExecutor::create()),
      clock_(systemClock()) {
  // Made here, started by the delegate's start-up in its turn.
  VaultRegistry::Parts parts;
  parts.executor = mainExecutor_;
  parts.settings = settings_;
  parts.ui = makeQtUserInterface();
  parts.clock = clock_;
  parts.idleSeconds = IdleTimeNotice::source(mainExecutor_, {}, {}, settings_);
  parts.volume = std::make_shared<HdiutilVolumeManager>();
  parts.keyProvider = [](LibFido2Provider::PINSource pin) {
    return std::make_shared<LibFido2Provider>(std::nullopt, std::move(pin));
  };
  registry_ = VaultRegistry::create(std::move(parts));
  VaultRegistry::installShared(registry_);
  model_ = std::make_shared<RegistryAppModel>(registry_);

  auto delegateServices = services();
  MenuWindows::Parts windowParts;
  windowParts.registry = registry_;
  MenuWindowViews::install(windowParts, registry_);
  windows_ = std::make_unique<MenuWindows>(std::move(windowParts));

  delegate_ = std::make_unique<AppDelegate>(std::move(delegateServices));
  menu_ = std::make_unique<MainMenu>([this] { delegate_->requestQuit(); });
  quitSignals_ = std::make_unique<QuitSignals>([this] { delegate_->requestQuit(); });
}

AppComposition::~AppComposition() = default;

AppDelegate::Services AppComposition::services() {
  AppDelegate::Services services;
  services.settings = settings_.get();
  services.model = model_;
  services.guard = GuardLauncher::shared().shared_from_this();
  services.acquireInstanceLock = [] { return SingleInstanceLock::acquire(); };
  // The instance that holds the lock may still be starting (two starts at
  // once): it is waited for and shown rather than this start ending silently.
  services.reachRunningInstance = [] {
    if (!InstanceChannel::ask(InstanceChannel::Request::activate, true, ActivationToken::forHandOver())) {
      std::fputs("KAVRI is already running here but did not answer.\n", stderr);
    }
  };
  services.waitForPreviousGuard = [] { GuardLauncher::waitForPreviousGuard(AppDelegate::previousGuardTimeout); };
  services.enableHeaderMirror = [] { HeaderMirror::setEnabled(true); };
  services.migrateLegacySettings = [settings = settings_] { LegacyMigration::migrateIfNeeded(*settings); };
  services.cleanupStaleWrappers = [] { DecoyVaultStore::cleanupStaleWrappers(DecoyVaultStore::wrapperRoot()); };
  // The delegate asks only when automatic checks are on; the service reads
  // the same switch and arms its own first check.
  services.scheduleUpdateCheck = [this](std::chrono::seconds) {
    if (updates_) updates_->scheduleAtStartUp();
  };
  services.createUpdateService = [this] { updates_ = UpdateService::create(mainExecutor_, clock_, settings_); };
  services.createStatusMenu = [this] { createStatusMenu(); };
  services.showWelcome = [this] { windows_->showWelcome(); };
  services.tellSettingsRestored = [settings = settings_] { SettingsRestoredNotice::showIfRestored(*settings); };
  services.terminate = [] { QCoreApplication::exit(0); };
  return services;
}

void AppComposition::createStatusMenu() {
  StatusMenuActions::Parts actionParts;
  actionParts.registry = registry_;
  actionParts.updates = updates_;
  actionParts.settings = settings_;
  if (updates_) UpdateDialogs::create(updates_)->hookInto(actionParts.hooks);
  actionParts.quit = [this] { requestQuit(); };
  windows_->fillHooks(actionParts.hooks);
  menuActions_ = std::make_unique<StatusMenuActions>(std::move(actionParts));
  StatusMenuController::Sources sources;
  sources.registry = registry_;
  sources.updates = updates_;
  sources.settings = settings_;
  // Refused: the application runs without the shortcut, and the user is
  // given the command to bind instead.
  sources.registerPanicShortcut = [settings = settings_](std::function<void()> action) {
    auto shortcut =
        GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, std::move(action));
    if (!shortcut) InstanceChannel::tellNoPanicShortcut(*settings);
    return shortcut;
  };
  sources.quit = [this] { requestQuit(); };
  auto* actions = menuActions_.get();
  menuController_ = std::make_unique<StatusMenuController>(
      std::move(sources),
      [actions](const MenuEntry& entry, const MenuInputs& inputs) { actions->perform(entry, inputs); });
  // From here a second start of the program reaches this one.
  InstanceChannel::Handlers handlers;
  handlers.activate = [this](const QString& activationToken) {
    if (menuController_) menuController_->bringForward(activationToken);
  };
  handlers.lockAll = [weak = std::weak_ptr<VaultRegistry>(registry_)] {
    if (auto r = weak.lock()) r->panicLock();
  };
  channel_ = std::make_unique<InstanceChannel>(std::move(handlers));
  channel_->serve();
}

void AppComposition::requestQuit() {
  if (delegate_) delegate_->requestQuit();
}

int AppComposition::run() {
  auto* app = QCoreApplication::instance();
  // However the loop ends, no key operation stays blocked on a PIN dialog.
  QObject::connect(app, &QCoreApplication::aboutToQuit, [] { PINPrompt::shutdown(); });

  QTimer::singleShot(0, app, [this] { delegate_->applicationDidFinishLaunching(); });
  const int status = QApplication::exec();
  channel_.reset();
  menuController_.reset();
  // Work the quit started off the main thread (a discarded new drive's
  // folder, a download's temporary file) finishes before the process ends.
  waitForBlockingWork(std::chrono::seconds(10));
  return status;
}

}  // namespace kavri
