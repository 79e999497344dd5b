#include "FenwardenApp/StatusMenuController.hpp"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWidgetAction>

#include "DeviceWatch/SystemIdle.hpp"
#include "FenwardenApp/AppNotifier.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/GlobalHotKey.hpp"
#include "FenwardenApp/LaunchAtLogin.hpp"
#include "FenwardenApp/MenuHeaderView.hpp"
#include "FenwardenApp/StandInWindow.hpp"
#include "FenwardenApp/TrayItemAsMenu.hpp"
#include "FenwardenApp/TrayLook.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"
#include "UpdateKit/UpdateService.hpp"

namespace kavri {

namespace {

// A title shown as written: an "&" in a drive label is no keyboard
// accelerator.
QString plainMenuText(const std::string& title) {
  return QString::fromStdString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// How often the no-tray window looks for a tray that came up meanwhile
// (the toolkit announces no such change).
constexpr int trayPollMs = 5000;
// How often, and how many times, an X11 tray is asked where it placed the
// item (it tells nobody once it has).
constexpr int panelPollMs = 500;
constexpr int panelPollTries = 120;
constexpr int panelSteadyReads = 3;

QString q(const std::string& text) { return QString::fromStdString(text); }

bool darkSurroundings() {
  const auto window = QApplication::palette().color(QPalette::Window);
  return window.lightness() < 128;
}

QString iconFile(const char* name, bool dark) {
  return QStringLiteral(":/icons/%1-%2.svg").arg(QLatin1String(name), dark ? "dark" : "light");
}

const char* iconName(MenuIcon icon) {
  switch (icon) {
    case MenuIcon::lockOpen: return "lock-open";
    case MenuIcon::lockClosed: return "lock-closed";
    case MenuIcon::lockWarning: return "lock-warning";
    case MenuIcon::hourglass: return "hourglass";
    case MenuIcon::none: break;
  }
  return nullptr;
}

QPixmap drawSvg(const QString& file, QSize size) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QSvgRenderer svg(file);
  if (!svg.isValid()) return {};
  QPainter painter(&pixmap);
  svg.render(&painter, QRectF(QPointF(0, 0), size));
  return pixmap;
}

std::string versionText(const std::optional<UpdateInfo>& info);

// The light glyph with a one-pixel dark rim around it: the rim stands out
// on a light panel, the glyph on a dark one.
QPixmap withDarkRim(const QPixmap& glyph) {
  QImage rim = glyph.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  {
    QPainter tint(&rim);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(rim.rect(), TrayLook::darkGlyph);
  }
  QPixmap drawn(glyph.size());
  drawn.fill(Qt::transparent);
  QPainter painter(&drawn);
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      if (dx != 0 || dy != 0) painter.drawImage(dx, dy, rim);
    }
  }
  painter.drawPixmap(0, 0, glyph);
  painter.end();
  return drawn;
}

// The window of ours in front of the user, if any is shown: a modal
// question first, then any other (the menu itself aside).
QWidget* openWindow(const QMenu* menu) {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = widget->windowType();
    if (widget == menu || !widget->isVisible() || (type != Qt::Window && type != Qt::Dialog)) continue;
    // The tray item an X11 tray embeds is a bare window of its own.
    if (widget->windowFlags() & (Qt::FramelessWindowHint | Qt::BypassWindowManagerHint)) continue;
    return widget;
  }
  return nullptr;
}

bool sameEntries(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const MenuEntry& x = a[i];
    const MenuEntry& y = b[i];
    if (x.kind != y.kind || x.title != y.title || x.key != y.key || x.enabled != y.enabled ||
        x.checkable != y.checkable || x.checked != y.checked || x.icon != y.icon || x.detail != y.detail ||
        x.mounted != y.mounted || x.command != y.command || x.drive != y.drive || x.value != y.value ||
        !sameEntries(x.children, y.children)) {
      return false;
    }
  }
  return true;
}

}  // namespace

StatusMenuController::StatusMenuController(Sources sources, Handler handler)
    : sources_(std::move(sources)),
      handler_(std::move(handler)),
      menu_(new QMenu()),
      tray_(new QSystemTrayIcon(this)) {
  if (!sources_.openAtLogin) sources_.openAtLogin = [] { return LaunchAtLogin::isEnabled(); };
  if (!sources_.trayAvailable) sources_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!sources_.menuOpensAlone) {
    sources_.menuOpensAlone = [] { return !QGuiApplication::platformName().startsWith(QLatin1String("wayland")); };
  }
  if (!sources_.idleMeasured) {
    sources_.idleMeasured = [measured = std::optional<bool>()]() mutable {
      if (!measured) measured = SystemIdle::measured().has_value();
      return *measured;
    };
  }
  menu_->setMinimumWidth(240);
  connect(menu_, &QMenu::aboutToShow, this, [this] { rebuildMenu(); });
  tray_->setContextMenu(menu_);
  // A left click opens the same menu as a right click: here, where a menu
  // may open by itself; elsewhere the panel opens it (TrayItemAsMenu), and
  // a lone menu would only become a window of its own.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && sources_.menuOpensAlone()) menu_->popup(QCursor::pos());
  });
  beginObserving();
  // The tray refuses an item without an image: draw the first one now; the
  // queued refreshes follow.
  updateStatusIcon();
  placeMenu();
  // Complete before any tray reads it.
  rebuildMenu();
  if (sources_.registerPanicShortcut) {
    std::weak_ptr<VaultRegistry> registry = sources_.registry;
    panicHotKey_ = sources_.registerPanicShortcut([registry] {
      if (auto r = registry.lock()) r->panicLock();
    });
  }
}

StatusMenuController::~StatusMenuController() {
  delete fallback_;
  delete forward_;
  delete menu_;
}

void StatusMenuController::placeMenu() {
  if (sources_.trayAvailable()) {
    if (fallback_) fallback_->deleteLater();
    if (trayPoll_) trayPoll_->stop();
    if (!tray_->isVisible()) {
      tray_->show();
      if (!sources_.menuOpensAlone()) trayAsMenu_ = TrayItemAsMenu::take({});
      watchPanel();
      // A tray over D-Bus takes the menu as exported text from now on.
      if (!shown_.empty()) rebuildMenu();
    }
    return;
  }
  if (!fallback_) {
    fallback_ = new StandInWindow(menu_, sources_.quit);
    fallback_->setWindowIcon(icon_);
    fallback_->show();
  }
  if (!trayPoll_) {
    trayPoll_ = new QTimer(this);
    trayPoll_->setInterval(trayPollMs);
    connect(trayPoll_, &QTimer::timeout, this, [this] { placeMenu(); });
  }
  trayPoll_->start();
}

void StatusMenuController::watchPanel() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  if (!panelPoll_) {
    panelPoll_ = new QTimer(this);
    panelPoll_->setInterval(panelPollMs);
    // The tray may move the item and paint its panel after it first says
    // where the item is: the colour counts once it reads the same, at the
    // same place, a few times in a row.
    connect(panelPoll_, &QTimer::timeout, this, [this, tries = 0, same = 0, last = QRect(), seen = QColor()]() mutable {
      const QRect where = tray_->isVisible() ? tray_->geometry() : QRect();
      const auto panel = TrayLook::panelAround(where);
      same = panel && where == last && *panel == seen ? same + 1 : 0;
      last = where;
      seen = panel.value_or(QColor());
      if (same >= panelSteadyReads || ++tries >= panelPollTries) panelPoll_->stop();
      if (panel && (!panel_ || *panel_ != *panel)) {
        panel_ = panel;
        scheduleIconUpdate();
      }
    });
  }
  panelPoll_->start();
}

void StatusMenuController::bringForward(const QString& activationToken) {
  if (fallback_) {
    fallback_->bringForward(activationToken);
    return;
  }
  if (QWidget* open = openWindow(menu_)) {
    if (open->isMinimized()) open->showNormal();
    bringToFront(open, activationToken);
    return;
  }
  if (sources_.menuOpensAlone()) {
    if (tray_->isVisible()) menu_->popup(QCursor::pos());
    return;
  }
  if (!forward_) {
    forward_ = new StandInWindow(menu_, nullptr);
    forward_->setWindowIcon(icon_);
  }
  forward_->bringForward(activationToken);
}

// --- Observation --------------------------------------------------------------

void StatusMenuController::beginObserving() {
  QPointer<StatusMenuController> self(this);
  auto& registry = *sources_.registry;
  decoySubscription_ = registry.decoyMount.subscribe([self](const auto&) {
    if (self) self->scheduleIconUpdate();
  });
  vaultsSubscription_ = registry.vaults.subscribe([self](const std::vector<VaultItemPtr>& items) {
    if (!self) return;
    self->rebindStateObservers(items);
    self->scheduleIconUpdate();
  });
  errorSubscription_ = registry.lastError.subscribe([self](const auto&) {
    if (self) self->scheduleErrorAlert();
  });
  if (sources_.updates) {
    updateSubscription_ = sources_.updates->phase().subscribe([self](const auto&) {
      if (self) self->scheduleIconUpdate();
    });
  }
}

void StatusMenuController::rebindStateObservers(const std::vector<VaultItemPtr>& items) {
  QPointer<StatusMenuController> self(this);
  std::vector<Subscription> next;
  next.reserve(items.size());
  for (const auto& item : items) {
    const QString label = q(item->label());
    next.push_back(item->state.subscribe([self, label](const VaultState& state) {
      // A touch request stands only while the drive waits for the touch.
      AppNotifier::settleTouchRequest(label, state.is<VaultState::AwaitingTouch>());
      AppNotifier::settleMountedNotice(label, state.is<VaultState::Locked>());
      if (self) self->scheduleIconUpdate();
    }));
  }
  stateSubscriptions_ = std::move(next);
}

void StatusMenuController::scheduleIconUpdate() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        updateStatusIcon();
        rebuildMenu();
      },
      Qt::QueuedConnection);
}

void StatusMenuController::scheduleErrorAlert() {
  QMetaObject::invokeMethod(this, [this] { presentErrorIfNeeded(); }, Qt::QueuedConnection);
}

void StatusMenuController::updateStatusIcon() {
  std::vector<VaultState> states;
  for (const auto& item : sources_.registry->vaults.get()) states.push_back(item->state.get());
  const bool open = drivesOpen(states, sources_.registry->decoyMount.get().has_value());
  const bool badge = sources_.updates && sources_.updates->phase().get() != UpdatePhase::none;
  // The no-tray window's icon sits on the window's own title bar.
  const TrayLook::Look look = fallback_ ? (darkSurroundings() ? TrayLook::Look::forDarkPanel
                                                              : TrayLook::Look::forLightPanel)
                                        : TrayLook::forPanel(panel_);
  icon_ = QIcon(trayPixmap(open, badge, look));
  iconDescription_ = open ? QStringLiteral("KAVRI — Unlocked") : QStringLiteral("KAVRI — Locked");
  if (badge) iconDescription_ += QStringLiteral(" — Update available");
  tray_->setIcon(icon_);
  tray_->setToolTip(iconDescription_);
  if (fallback_) fallback_->setWindowIcon(icon_);
}

void StatusMenuController::presentErrorIfNeeded() {
  auto& lastError = sources_.registry->lastError;
  const auto text = lastError.get();
  if (!text || text->empty()) return;
  ConfirmDialog::error(QStringLiteral("Error"), q(*text));
  lastError.set(std::nullopt);
}

// --- The menu -------------------------------------------------------------------

MenuInputs StatusMenuController::currentInputs() const {
  const auto& registry = *sources_.registry;
  MenuInputs in;
  for (const auto& item : registry.vaults.get()) {
    in.drives.push_back(MenuDrive{item->id, item->label(), item->state.get(), item->header.policy.requirePIN,
                                  registry.isDecoyPasswordConfigured(item->id)});
  }
  for (const auto& drive : registry.unavailableDrives()) in.unavailable.push_back({drive.path, drive.reason, drive.cause, drive.detail});
  in.decoyMounted = registry.decoyMount.get().has_value();
  if (in.decoyMounted) in.decoyMountPath = registry.decoyMount.get()->path.string();
  if (sources_.updates) {
    in.updatePhase = sources_.updates->phase().get();
    in.latestVersion = versionText(sources_.updates->latest().get());
    in.percent = sources_.updates->percent().get();
    in.autoCheckUpdates = sources_.updates->autoCheck();
  } else {
    in.autoCheckUpdates = sources_.settings->boolean(UpdateService::autoCheckKey, false);
  }
  in.updatesSetUp = sources_.updates && sources_.updates->isSetUp();
  in.idleLockMinutes = registry.idleLockMinutes();
  in.idleMeasured = sources_.idleMeasured();
  in.openAtLogin = sources_.openAtLogin();
  in.unlockOnInsert = registry.unlockOnInsert();
  return in;
}

void StatusMenuController::rebuildMenu() {
  auto inputs = std::make_shared<MenuInputs>(currentInputs());
  // A tray that speaks D-Bus gave the menu a platform menu to export.
  const bool drawnHere = menu_->platformMenu() == nullptr;
  auto entries = buildStatusMenu(*inputs);
  if (!shown_.empty() && drawnHere == shownDrawnHere_ && sameEntries(entries, shown_)) {
    // Unchanged: the items stay (a tray keeps their ids) and act on the
    // current values.
    *shownInputs_ = *inputs;
    return;
  }
  // Not under the pointer of a user choosing from it.
  if (drawnHere && menu_->isVisible()) return;
  shown_ = std::move(entries);
  shownDrawnHere_ = drawnHere;
  shownInputs_ = inputs;
  QPointer<StatusMenuController> self(this);
  render(
      *menu_, shown_,
      [self, inputs](const MenuEntry& entry) {
        if (!self || !self->handler_) return;
        self->handler_(entry, *inputs);
        // A choice may change what the menu shows (a setting, a drive).
        QMetaObject::invokeMethod(
            self.data(),
            [self] {
              if (self) self->rebuildMenu();
            },
            Qt::QueuedConnection);
      },
      drawnHere);
}

void StatusMenuController::render(QMenu& menu, const std::vector<MenuEntry>& entries,
                                  const std::function<void(const MenuEntry&)>& fire, bool widgetHeader) {
  // Submenus are children of their menu, so clearing the actions is not
  // enough: the old submenus go too.
  for (auto* child : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) child->deleteLater();
  menu.clear();
  const bool dark = darkSurroundings();
  QActionGroup* choices = nullptr;
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case MenuEntry::Kind::separator: menu.addSeparator(); break;
      case MenuEntry::Kind::info: menu.addAction(q(entry.title))->setEnabled(false); break;
      case MenuEntry::Kind::header: {
        // The header's words as one line: the whole item where the menu
        // carries no widgets, and the view's text where it does.
        const QString line = q(entry.title + " — " + entry.detail);
        if (!widgetHeader) {
          menu.addAction(line)->setEnabled(false);
          break;
        }
        auto* action = new QWidgetAction(&menu);
        action->setText(line);
        action->setDefaultWidget(new MenuHeaderView(q(entry.title), entry.mounted, q(entry.detail)));
        action->setEnabled(false);
        menu.addAction(action);
        break;
      }
      case MenuEntry::Kind::action: {
        // No shortcut is shown: a tray menu's key hints would do nothing.
        auto* action = menu.addAction(plainMenuText(entry.title));
        action->setCheckable(entry.checkable);
        action->setEnabled(entry.enabled);
        // The auto-lock choices are one choice among several.
        if (entry.command == MenuCommand::setAutoLock) {
          if (choices == nullptr) choices = new QActionGroup(&menu);
          choices->addAction(action);
        }
        action->setChecked(entry.checked);
        QObject::connect(action, &QAction::triggered, action, [fire, entry] { fire(entry); });
        break;
      }
      case MenuEntry::Kind::submenu: {
        auto* sub = new QMenu(plainMenuText(entry.title), &menu);
        if (entry.icon != MenuIcon::none) sub->setIcon(stateIcon(entry.icon, dark));
        render(*sub, entry.children, fire, widgetHeader);
        menu.addMenu(sub);
        break;
      }
    }
  }
}

QIcon StatusMenuController::stateIcon(MenuIcon icon, bool dark) {
  const char* name = iconName(icon);
  if (!name) return {};
  return QIcon(drawSvg(iconFile(name, dark), QSize(16, 16)));
}

QPixmap StatusMenuController::trayPixmap(bool open, bool badge, bool dark, int size) {
  return trayPixmap(open, badge, dark ? TrayLook::Look::forDarkPanel : TrayLook::Look::forLightPanel, size);
}

QPixmap StatusMenuController::trayPixmap(bool open, bool badge, TrayLook::Look look, int size) {
  const bool dark = look != TrayLook::Look::forLightPanel;
  auto image = drawSvg(iconFile(open ? "lock-open" : "lock-closed", dark), QSize(size, size));
  if (look == TrayLook::Look::forAnyPanel && !image.isNull()) image = withDarkRim(image);
  if (!badge || image.isNull()) return image;
  // Three pixels wider, a dot in the top-right corner inside a transparent
  // ring so it stands apart from the lock.
  QPixmap badged(size + 3, size);
  badged.fill(Qt::transparent);
  QPainter painter(&badged);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawPixmap(0, 0, image);
  const QRectF dot(badged.width() - 6, 0, 6, 6);
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  painter.drawEllipse(dot.adjusted(-1.5, -1.5, 1.5, 1.5));
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setBrush(dark ? QColor(0xf5, 0xf5, 0xf7) : QColor(0x1d, 0x1d, 0x1f));
  painter.drawEllipse(dot);
  painter.end();
  return badged;
}

namespace {

std::string versionText(const std::optional<UpdateInfo>& info) {
  if (!info) return {};
  return info->version.description();
}

}  // namespace

}  // namespace kavri
