// The application's parts, built and wired once: the settings, the drive
// registry and its model, the windows, the status menu and the channel a
// second start reaches, the start-up delegate with its services, the main
// menu and the quit signals. main answers the command line, makes the
// application object and runs this in it.
//
// The parts are members in the order they are made, so they go in the
// reverse: the quit paths and the delegate before the menu and the windows
// they act on, those before the registry.
#pragma once

#include <memory>

#include "FenwardenApp/AppDelegate.hpp"
#include "FenwardenCore/Concurrency/Clock.hpp"

namespace kavri {

class InstanceChannel;
class MainMenu;
class MenuWindows;
class QtMainExecutor;
class QuitSignals;
class RegistryAppModel;
class SettingsStore;
class StatusMenuActions;
class StatusMenuController;
class UpdateService;
class VaultRegistry;

class AppComposition {
 public:
  // Needs the application object; starts nothing yet.
  AppComposition();
  ~AppComposition();
  AppComposition(const AppComposition&) = delete;
  AppComposition& operator=(const AppComposition&) = delete;

  // Hands the start-up to the delegate on the loop's first turn, runs the
  // loop, and answers its status once the work the quit started is done.
  int run();

 private:
  AppDelegate::Services services();
  void createStatusMenu();
  void requestQuit();

  std::shared_ptr<SettingsStore> settings_;
  std::shared_ptr<QtMainExecutor> mainExecutor_;
  ClockPtr clock_;
  std::shared_ptr<VaultRegistry> registry_;
  std::shared_ptr<RegistryAppModel> model_;
  std::shared_ptr<UpdateService> updates_;
  std::unique_ptr<MenuWindows> windows_;
  std::unique_ptr<StatusMenuActions> menuActions_;
  std::unique_ptr<StatusMenuController> menuController_;
  std::unique_ptr<InstanceChannel> channel_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<MainMenu> menu_;
  std::unique_ptr<QuitSignals> quitSignals_;
};

}  // namespace kavri
