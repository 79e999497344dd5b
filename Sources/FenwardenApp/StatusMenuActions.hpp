// What each status-menu item does. The items whose registry operation exists
// reach the registry, the settings and the desktop here; the windows and
// operations still to come (drive creation, keys, the decoy-drive wizard,
// removing a drive, the update dialogs) arrive through Hooks and are logged
// as not available until the application hands them in.
#pragma once

#include <functional>
#include <memory>

#include "FenwardenApp/StatusMenuModel.hpp"
#include "RegistryKit/VaultRegistry.hpp"

class QMessageBox;

namespace kavri {

class SettingsStore;
class UpdateService;

class StatusMenuActions {
 public:
  using DriveHook = std::function<void(VaultItemPtr item)>;
  struct Hooks {
    std::function<void()> openCreate;       // "Create new KAVRI Drive"
    std::function<void()> addExisting;      // "Add existing KAVRI Drive"
    std::function<void()> showKeySupport;   // "KAVRI Key Support"; unset: the page itself
    DriveHook addKey;                       // "Add a key"
    DriveHook removeKey;                    // "Remove a key"
    DriveHook createDecoy;                  // "Create decoy drive"
    DriveHook changeDecoy;                  // "Change decoy password"
    DriveHook confirmRemoveDecoy;           // "Remove decoy drive"
    DriveHook confirmRemove;                // "Delete KAVRI Drive"
    std::function<void()> checkForUpdates;  // "Check for updates…" and its dialogs
    std::function<void()> startUpdateDownload;  // "Download update %@"
    std::function<void()> showDownloadedUpdate;
  };
  struct Parts {
    std::shared_ptr<VaultRegistry> registry;  // required
    std::shared_ptr<UpdateService> updates;   // may be null
    std::shared_ptr<SettingsStore> settings;  // required
    std::function<void()> quit;
    // The login item's state and switch; defaults: LaunchAtLogin.
    std::function<bool()> loginItemEnabled;
    std::function<bool(bool)> setLoginItem;
    // A plain alert (message, informative text); default: an "OK" alert.
    std::function<void(const std::string&, const std::string&)> alert;
    std::function<void()> about;  // default: name and version
    Hooks hooks;
  };

  explicit StatusMenuActions(Parts parts);

  // The default About box: name and version, built but not run (tests).
  static std::unique_ptr<QMessageBox> makeAboutBox();

  // Runs the item's action. `inputs` are the values the menu was built
  // from; drive indices refer to them and are looked up again in the
  // registry's current list, so a drive removed meanwhile is left alone.
  void perform(const MenuEntry& entry, const MenuInputs& inputs);

 private:
  VaultItemPtr driveAt(std::size_t index, const MenuInputs& inputs) const;
  void runHook(const char* name, const std::function<void()>& hook) const;
  void switchLoginItem();

  Parts parts_;
};

}  // namespace kavri
