// The tray item and its menu: the one place the user sees and drives the
// application. The icon follows the drives, the decoy drive and the update
// phase through their published values; the menu is built from the current
// values whenever they change and again when it is about to open. A tray
// that speaks D-Bus (StatusNotifierItem) reads the exported menu before it
// opens it and is told "no change" when it asks at opening, so the menu is
// kept complete and current from the start, and rebuilt only when what it
// shows differs. The registry's error texts are shown here, one alert at a
// time.
//
// Where the desktop has no tray at all, a small window carries the same menu
// so the application stays usable; it gives way to the tray once one
// appears. Starting the program again brings that window, or the tray's
// menu, forward.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FenwardenApp/StandInWindow.hpp"
#include "FenwardenApp/StatusMenuModel.hpp"
#include "FenwardenApp/TrayLook.hpp"
#include "FenwardenCore/Concurrency/Observable.hpp"

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace kavri {

class GlobalHotKey;
class TrayItemAsMenu;
class SettingsStore;
class UpdateService;
class VaultRegistry;

class StatusMenuController final : public QObject {
  Q_OBJECT

 public:
  struct Sources {
    std::shared_ptr<VaultRegistry> registry;  // required
    std::shared_ptr<UpdateService> updates;   // may be null: no update items
    std::shared_ptr<SettingsStore> settings;  // required
    // Whether the login item is on; default LaunchAtLogin::isEnabled.
    std::function<bool()> openAtLogin;
    // Whether a tray host is there; default QSystemTrayIcon's answer.
    std::function<bool()> trayAvailable;
    // Registers the panic shortcut; null leaves it out (tests).
    std::function<std::unique_ptr<GlobalHotKey>(std::function<void()> action)> registerPanicShortcut;
    // The application's quit, which the no-tray window offers when closed.
    std::function<void()> quit;
    // Whether a menu may open by itself at the pointer; default: everywhere
    // but on Wayland, where a menu without a window becomes a window of its
    // own that the compositor places (a tiling one fills the screen).
    std::function<bool()> menuOpensAlone;
    // Whether this desktop measures idle time; default SystemIdle's answer,
    // asked once.
    std::function<bool()> idleMeasured;
  };
  // What a chosen menu item does (the menu's actions).
  using Handler = std::function<void(const MenuEntry& entry, const MenuInputs& inputs)>;

  StatusMenuController(Sources sources, Handler handler);
  ~StatusMenuController() override;

  // The values the menu is built from, read now.
  MenuInputs currentInputs() const;
  // Builds the menu from the current values when they differ from what it
  // shows (a menu drawn here and open on screen waits until it next opens).
  void rebuildMenu();
  QMenu* menu() const noexcept { return menu_; }
  QSystemTrayIcon* trayIcon() const noexcept { return tray_; }
  // The no-tray window, while it stands in for the tray.
  StandInWindow* fallbackWindow() const noexcept { return fallback_; }
  // The small window that brings the menu forward beside a tray where the
  // menu cannot open by itself; null until first needed.
  StandInWindow* forwardWindow() const noexcept { return forward_; }
  // A second start: shows the no-tray window again in front; else the
  // window of ours the user left open (a wizard, a question); else the
  // tray's menu, at the pointer where a menu may open by itself and in its
  // small window where not. On Wayland `activationToken`, which the second
  // start handed over, is what lets the window come forward.
  void bringForward(const QString& activationToken = {});

  // Shows the tray item when a tray is there, else the stand-in window
  // (which keeps looking for a tray).
  void placeMenu();

  // The icon as last refreshed, and its description.
  const QIcon& icon() const noexcept { return icon_; }
  const QString& iconDescription() const noexcept { return iconDescription_; }

  // Fills `menu` with `entries`; choosing an item calls `fire` with it.
  // `widgetHeader`: the menu is drawn by the toolkit itself (the no-tray
  // window, an embedded tray), so the header can be its own view; a menu
  // exported over D-Bus carries only text.
  static void render(QMenu& menu, const std::vector<MenuEntry>& entries,
                     const std::function<void(const MenuEntry&)>& fire, bool widgetHeader = false);
  // The product's drawing of a state image, for light or dark surroundings.
  static QIcon stateIcon(MenuIcon icon, bool darkSurroundings);
  // The tray image: open or closed lock, with the update dot when asked.
  static QPixmap trayPixmap(bool open, bool badge, bool darkSurroundings, int size = 22);
  // The same in the drawing for a panel (TrayLook).
  static QPixmap trayPixmap(bool open, bool badge, TrayLook::Look look, int size = 22);
  // The panel colour the icon was last drawn for; none: not known.
  std::optional<QColor> panelColour() const { return panel_; }

 private:
  void beginObserving();
  void rebindStateObservers(const std::vector<std::shared_ptr<class VaultItem>>& items);
  void scheduleIconUpdate();
  void scheduleErrorAlert();
  void updateStatusIcon();
  void presentErrorIfNeeded();
  // Reads the panel's colour once the tray has placed the item (an X11
  // tray says where only after it embedded it).
  void watchPanel();

  Sources sources_;
  Handler handler_;
  // What the menu shows, and the values its items act on.
  std::vector<MenuEntry> shown_;
  bool shownDrawnHere_ = false;
  std::shared_ptr<MenuInputs> shownInputs_;
  QMenu* menu_;
  QSystemTrayIcon* tray_;
  QPointer<StandInWindow> fallback_;
  QPointer<StandInWindow> forward_;
  QTimer* trayPoll_ = nullptr;
  QTimer* panelPoll_ = nullptr;
  std::optional<QColor> panel_;
  QIcon icon_;
  QString iconDescription_;
  Subscription vaultsSubscription_;
  Subscription decoySubscription_;
  Subscription errorSubscription_;
  Subscription updateSubscription_;
  std::vector<Subscription> stateSubscriptions_;
  std::unique_ptr<GlobalHotKey> panicHotKey_;
  // The tray item over D-Bus, as a menu, where a menu cannot open by itself.
  std::unique_ptr<TrayItemAsMenu> trayAsMenu_;
};

}  // namespace kavri
