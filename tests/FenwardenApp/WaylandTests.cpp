// The application on a Wayland desktop: a headless sway with a waybar panel,
// whose tray is a StatusNotifierItem host (with-desktop.sh --wayland). The
// toolkit runs natively there, the tray item appears in the panel, which
// reads its menu complete; the menu opened and clicked over the same D-Bus
// calls the panel makes on a click (a headless sway has no pointer to click
// with) acts; the program's --lock-all reaches the instance that runs.
// Screenshots go to the build folder.
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QScrollArea>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "EnvironmentWrites.hpp"
#include "FenwardenApp/ActivationToken.hpp"
#include "FenwardenApp/GlobalHotKey.hpp"
#include "FenwardenApp/InstanceChannel.hpp"
#include "FenwardenApp/MenuWindow.hpp"
#include "FenwardenApp/MenuWindows.hpp"
#include "FenwardenApp/SingleInstanceLock.hpp"
#include "FenwardenApp/StandInWindow.hpp"
#include "FenwardenApp/StatusMenuController.hpp"
#include "FenwardenApp/TrayLook.hpp"
#include "FenwardenApp/Wizards/CreateVaultView.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {
namespace {

// Runs a command to its end while the event loop keeps turning (the panel
// talks to this process meanwhile); true when it ended with status 0.
bool run(const QString& program, const QStringList& arguments,
         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  if (!process.waitForStarted()) return false;
  if (!test::processUntil([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
    process.kill();
    process.waitForFinished();
    return false;
  }
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The panel this run shows, which names its screenshots: the dark and the
// light run may go side by side and must not read each other's files.
std::string panelName() { return qEnvironmentVariableIsSet("KAVRI_TEST_PANEL") ? "light" : "dark"; }

// The whole screen, through the compositor's screen copy, saved in the
// build folder.
QImage screen(const std::string& name) {
  const std::string file = std::string(KAVRI_SCREENSHOT_DIR) + "/" + name + ".png";
  std::filesystem::create_directories(KAVRI_SCREENSHOT_DIR);
  if (!run("grim", {QString::fromStdString(file)})) return {};
  return QImage(QString::fromStdString(file));
}

// The smallest rectangle of `area` whose pixels differ from its top-left
// pixel (the background there).
QRect drawnIn(const QImage& image, const QRect& area) {
  const QRgb background = image.pixel(area.topLeft());
  QRect found;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (image.pixel(x, y) != background) found |= QRect(x, y, 1, 1);
    }
  }
  return found;
}

// Where sway placed the window titled `title` (its whole frame) and the
// height it gives the window's own surface, as its tree says; none while it
// has not.
struct Placement {
  QRect frame;
  int surfaceHeight = 0;
};
std::optional<Placement> placed(const QString& title) {
  QProcess swaymsg;
  swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")});
  if (!swaymsg.waitForFinished(30000) || swaymsg.exitCode() != 0) return std::nullopt;
  const std::function<std::optional<Placement>(const QJsonObject&)> find =
      [&](const QJsonObject& node) -> std::optional<Placement> {
    if (node.value("name").toString() == title && node.value("type").toString().endsWith("con")) {
      const QJsonObject rect = node.value("rect").toObject();
      return Placement{QRect(rect.value("x").toInt(), rect.value("y").toInt(), rect.value("width").toInt(),
                             rect.value("height").toInt()),
                       node.value("window_rect").toObject().value("height").toInt()};
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
      for (const auto child : node.value(children).toArray()) {
        if (auto found = find(child.toObject())) return found;
      }
    }
    return std::nullopt;
  };
  return find(QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object());
}

QVariant watcherProperty(const char* name) {
  QDBusInterface watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
  return watcher.isValid() ? watcher.property(name) : QVariant();
}

TEST(Wayland, NativeTrayItemOverStatusNotifierOpensActsAndLockAllReachesTheInstance) {
  EXPECT_EQ(QGuiApplication::platformName(), "wayland");
  // No program may grab keys here, and this desktop offers no portal.
  EXPECT_EQ(GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [] {}), nullptr);

  // The panel's tray has come up (the toolkit asks only once).
  ASSERT_TRUE(test::processUntil([] { return watcherProperty("IsStatusNotifierHostRegistered").toBool(); }));
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

  const auto drive = test::oneDriveRegistry("wayland");
  std::vector<std::string> chosen;
  const auto menuController = test::recordingMenu(drive, chosen);
  auto& controller = *menuController;
  int opened = 0;
  QObject::connect(controller.menu(), &QMenu::aboutToShow, [&] { ++opened; });
  EXPECT_EQ(controller.fallbackWindow(), nullptr);

  // The item appears in the panel (the top 30 rows, right of the middle).
  ASSERT_TRUE(test::processUntil([&] {
    const QImage shot = screen("wayland-tray-item-" + panelName() + "-panel");
    return !shot.isNull() && drawnIn(shot, QRect(shot.width() / 2, 2, shot.width() / 2 - 1, 26)).isValid();
  }));

  // The panel registered the item; open its menu and click "Quit KAVRI" as
  // the panel does.
  QString service;
  ASSERT_TRUE(test::processUntil([&] {
    const QStringList items = watcherProperty("RegisteredStatusNotifierItems").toStringList();
    if (!items.isEmpty()) service = items.first().section(QLatin1Char('/'), 0, 0);
    return !service.isEmpty();
  }));
  QProcess panel;
  panel.start(QStringLiteral(KAVRI_PYTHON), {QStringLiteral(KAVRI_TEST_SOURCE_DIR "/tests/FenwardenApp/sni-host.py"),
                                             QStringLiteral("Quit KAVRI"), service});
  ASSERT_TRUE(panel.waitForStarted());
  ASSERT_TRUE(test::processUntil([&] { return panel.state() == QProcess::NotRunning; }));
  std::vector<QJsonObject> steps;
  while (panel.canReadLine()) steps.push_back(QJsonDocument::fromJson(panel.readLine()).object());
  ASSERT_EQ(panel.exitCode(), 0) << panel.readAllStandardError().toStdString();
  ASSERT_FALSE(steps.empty());
  EXPECT_TRUE(steps.back().value("found").toBool());
  EXPECT_GT(opened, 0);
  ASSERT_TRUE(test::processUntil([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"Quit KAVRI"});

  // FenwardenApp --lock-all reaches the instance that runs.
  int lockAlls = 0;
  InstanceChannel::Handlers handlers;
  handlers.lockAll = [&] {
    ++lockAlls;
    drive.registry->panicLock();
  };
  InstanceChannel channel(handlers);
  ASSERT_TRUE(channel.serve());
  EXPECT_TRUE(run(KAVRI_APP_EXECUTABLE, {InstanceChannel::lockAllSwitch}));
  EXPECT_EQ(lockAlls, 1);
}

// On the panel (dark here) the item's lock stands out by at least 3:1; a
// second start brings the menu forward in a small window of its own, never
// as a bare menu the compositor would tile over the screen.
TEST(Wayland, TheTrayLockStandsOutAndASecondStartShowsASmallWindow) {
  ASSERT_TRUE(test::processUntil([] { return watcherProperty("IsStatusNotifierHostRegistered").toBool(); }));
  const auto drive = test::oneDriveRegistry("wayland-look");
  std::vector<std::string> chosen;
  const auto menuController = test::recordingMenu(drive, chosen);
  auto& controller = *menuController;

  const QRect panelArea(640, 2, 639, 26);
  double strongest = 1.0;
  ASSERT_TRUE(test::processUntil([&] {
    const QImage shot = screen("wayland-tray-" + panelName() + "-panel");
    if (shot.isNull()) return false;
    const QColor panel = shot.pixelColor(panelArea.topLeft());
    const QRect item = drawnIn(shot, panelArea);
    if (!item.isValid()) return false;
    strongest = 1.0;
    for (int y = item.top(); y <= item.bottom(); ++y) {
      for (int x = item.left(); x <= item.right(); ++x) {
        strongest = std::max(strongest, TrayLook::contrast(shot.pixelColor(x, y), panel));
      }
    }
    return strongest >= 3.0;
  })) << "contrast " << strongest;

  controller.bringForward();
  ASSERT_TRUE(test::processUntil([&] {
    return controller.forwardWindow() && controller.forwardWindow()->isVisible() &&
           controller.forwardWindow()->windowHandle() && controller.forwardWindow()->windowHandle()->isExposed();
  }));
  EXPECT_FALSE(controller.menu()->isVisible());
  StandInWindow* window = controller.forwardWindow();
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_LT(window->windowHandle()->width(), 400);
  EXPECT_LT(window->windowHandle()->height(), 200);
  EXPECT_FALSE(screen("wayland-second-start-" + panelName() + "-panel").isNull());
  window->close();
}

// A call to the tray item as the panel makes it, answered while the event
// loop keeps turning (the item is served from this process); none when it
// failed.
std::optional<QList<QVariant>> callItem(const QString& service, const QString& interface, const QString& member,
                                        const QList<QVariant>& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"), interface, member);
  call.setArguments(arguments);
  QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
  if (!test::processUntil([&] { return pending.isFinished(); })) return std::nullopt;
  const QDBusMessage reply = pending.reply();
  if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
  return reply.arguments();
}

// waybar opens an item's exported menu at the pointer on a left click when
// the item says it is a menu, and sends Activate otherwise. The item says
// so, reads whole to the panel, and an activation a panel still sends opens
// no window.
TEST(Wayland, ALeftClickOnTheTrayItemOpensItsMenuAndNeverAWindow) {
  ASSERT_TRUE(test::processUntil([] { return watcherProperty("IsStatusNotifierHostRegistered").toBool(); }));
  const auto drive = test::oneDriveRegistry("wayland-left-click");
  std::vector<std::string> chosen;
  const auto menuController = test::recordingMenu(drive, chosen);
  auto& controller = *menuController;
  QString service;
  ASSERT_TRUE(test::processUntil([&] {
    const QStringList items = watcherProperty("RegisteredStatusNotifierItems").toStringList();
    if (!items.isEmpty()) service = items.first().section(QLatin1Char('/'), 0, 0);
    return !service.isEmpty();
  }));
  const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
  const QString item = QStringLiteral("org.kde.StatusNotifierItem");
  const auto isMenu = callItem(service, properties, QStringLiteral("Get"), {item, QStringLiteral("ItemIsMenu")});
  ASSERT_TRUE(isMenu && !isMenu->isEmpty());
  EXPECT_TRUE(isMenu->first().value<QDBusVariant>().variant().toBool());
  const auto all = callItem(service, properties, QStringLiteral("GetAll"), {item});
  ASSERT_TRUE(all && !all->isEmpty());
  const QVariantMap read = qdbus_cast<QVariantMap>(all->first());
  EXPECT_TRUE(read.value(QStringLiteral("ItemIsMenu")).toBool());
  EXPECT_EQ(read.value(QStringLiteral("Menu")).value<QDBusObjectPath>().path(), QStringLiteral("/MenuBar"));
  EXPECT_EQ(read.value(QStringLiteral("ToolTip")).value<QDBusArgument>().currentSignature(), QStringLiteral("(sa(iiay)ss)"));
  EXPECT_EQ(read.value(QStringLiteral("IconPixmap")).value<QDBusArgument>().currentSignature(), QStringLiteral("a(iiay)"));

  // A panel that sends the activation all the same: no window opens.
  ASSERT_TRUE(callItem(service, item, QStringLiteral("Activate"), {640, 15}));
  test::processUntil([] { return false; }, 500);
  EXPECT_FALSE(controller.menu()->isVisible());
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(widget->isVisible()) << widget->metaObject()->className();
  }
  EXPECT_FALSE(screen("wayland-tray-left-click-" + panelName() + "-panel").isNull());

  // The menu still opens and acts as the panel opens it.
  QProcess panel;
  panel.start(QStringLiteral(KAVRI_PYTHON), {QStringLiteral(KAVRI_TEST_SOURCE_DIR "/tests/FenwardenApp/sni-host.py"),
                                             QStringLiteral("Quit KAVRI"), service});
  ASSERT_TRUE(panel.waitForStarted());
  ASSERT_TRUE(test::processUntil([&] { return panel.state() == QProcess::NotRunning; }));
  EXPECT_EQ(panel.exitCode(), 0) << panel.readAllStandardError().toStdString();
  ASSERT_TRUE(test::processUntil([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"Quit KAVRI"});
}

// The create wizard's window, placed by the desktop for its short first
// step, cannot be moved back by the program here: its tallest step (the
// recovery phrase) stays within the screen, scrolling inside, every button
// in reach.
TEST(Wayland, TheCreateWindowStaysWithinTheScreenAsItsStepsGrow) {
  const auto drive = test::oneDriveRegistry("wayland-create");
  std::vector<std::string> words;
  for (int i = 1; i <= 24; ++i) words.push_back("word" + std::to_string(i));
  MenuWindow window(MenuWindows::createTitle);
  auto* view = new CreateVaultView(drive.registry, [] {}, [] { return true; });
  window.setContent(view);
  window.centre();
  window.show();
  ASSERT_TRUE(test::processUntil([&] {
    const auto first = placed(MenuWindows::createTitle);
    return first && first->surfaceHeight == window.height();
  }));
  view->showPhaseForPreview(CreateVaultView::Phase::recovery, words);
  // Until sway has taken the window's size for the new step.
  std::optional<Placement> now;
  ASSERT_TRUE(test::processUntil([&] {
    QApplication::processEvents();
    now = placed(MenuWindows::createTitle);
    return now && now->surfaceHeight == window.height();
  })) << "sway shows " << (now ? now->surfaceHeight : 0) << " of the window's " << window.height();
  const QRect frame = now->frame;
  const QRect screenArea(QPoint(0, 0), QSize(1280, 720));
  EXPECT_TRUE(screenArea.contains(frame)) << "the window at " << frame.x() << "," << frame.y() << " "
                                          << frame.width() << "x" << frame.height() << " leaves the 1280x720 screen";
  test::expectButtonsReachable(window, "create-window");
  EXPECT_FALSE(screen("wayland-create-window-recovery-" + panelName() + "-panel").isNull());
  window.closeWithoutAsking();
}

// What sway's tree says of the window titled `title` and of the workspaces.
struct Seen {
  bool focused = false;
  bool urgent = false;
  QString workspace;         // the one that holds the window
  QString focusedWorkspace;  // the one the user is on
};
std::optional<Seen> seen(const QString& title) {
  QProcess swaymsg;
  swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("get_tree")});
  if (!swaymsg.waitForFinished(30000) || swaymsg.exitCode() != 0) return std::nullopt;
  Seen seen;
  bool found = false;
  const std::function<bool(const QJsonObject&, const QString&)> walk = [&](const QJsonObject& node,
                                                                          QString workspace) {
    bool focusWithin = node.value("focused").toBool();
    if (node.value("type").toString() == "workspace") workspace = node.value("name").toString();
    if (node.value("name").toString() == title && node.value("type").toString().endsWith("con")) {
      found = true;
      seen.focused = node.value("focused").toBool();
      seen.urgent = node.value("urgent").toBool();
      seen.workspace = workspace;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
      for (const auto child : node.value(children).toArray()) focusWithin |= walk(child.toObject(), workspace);
    }
    if (focusWithin && node.value("type").toString() == "workspace") seen.focusedWorkspace = workspace;
    return focusWithin;
  };
  walk(QJsonDocument::fromJson(swaymsg.readAllStandardOutput()).object(), {});
  if (!found) return std::nullopt;
  return seen;
}

bool sway(const QStringList& command) { return run(QStringLiteral("swaymsg"), command); }

// A second start brings forward the window the user left on another
// workspace: it hands the instance that runs the activation token its
// launcher gave it, or one it asked the compositor for, and the window comes
// forward with it. What the compositor then does is its own setting: "focus"
// takes the user to the window, "urgent" (sway's default) marks it so the
// panel shows where it waits and leaves the user where they are.
TEST(Wayland, ASecondStartBringsForwardTheWindowLeftOnAnotherWorkspace) {
  ASSERT_TRUE(test::processUntil([] { return watcherProperty("IsStatusNotifierHostRegistered").toBool(); }));
  const auto drive = test::oneDriveRegistry("wayland-other-workspace");
  std::vector<std::string> chosen;
  const auto controller = test::recordingMenu(drive, chosen);
  // This process is the instance that runs.
  ASSERT_TRUE(SingleInstanceLock::acquire());
  InstanceChannel::Handlers handlers;
  std::vector<QString> tokens;
  handlers.activate = [&](const QString& token) {
    tokens.push_back(token);
    controller->bringForward(token);
  };
  InstanceChannel channel(handlers);
  ASSERT_TRUE(channel.serve());

  const QString title = QStringLiteral("KAVRI");
  ASSERT_TRUE(sway({QStringLiteral("workspace"), QStringLiteral("2")}));
  controller->bringForward();
  ASSERT_TRUE(test::processUntil([&] {
    const auto now = seen(title);
    return now && now->workspace == "2" && now->focused;
  }));

  struct Row {
    const char* setting;
    bool fromLauncher;  // started with a token, as a launcher that activates would
    bool focused;
    bool urgent;
    const char* userOn;
  };
  // An urgent window stays urgent until the user goes to it: that row last.
  for (const Row& row : {Row{"focus", false, true, false, "2"}, Row{"focus", true, true, false, "2"},
                         Row{"urgent", true, false, true, "1"}}) {
    SCOPED_TRACE(row.setting);
    ASSERT_TRUE(sway({QStringLiteral("focus_on_window_activation"), QString::fromLatin1(row.setting)}));
    ASSERT_TRUE(sway({QStringLiteral("workspace"), QStringLiteral("1")}));
    ASSERT_TRUE(test::processUntil([&] {
      const auto now = seen(title);
      return now && now->focusedWorkspace == "1" && !now->focused && !now->urgent;
    }));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
    QString given;
    if (row.fromLauncher) {
      given = ActivationToken::forHandOver();
      ASSERT_FALSE(given.isEmpty());
      environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), given);
    }
    tokens.clear();
    // The instance's environment is read by every tool it starts meanwhile:
    // the activation never puts the token there, so none of them inherits it.
    const int writesBefore = test::activationTokenWrites();
    ASSERT_TRUE(run(KAVRI_APP_EXECUTABLE, {}, environment));
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_FALSE(tokens[0].isEmpty());
    if (row.fromLauncher) {
      EXPECT_EQ(tokens[0], given);
    }
    std::optional<Seen> now;
    EXPECT_TRUE(test::processUntil(
        [&] {
          now = seen(title);
          return now && now->focused == row.focused && now->urgent == row.urgent;
        },
        20000))
        << "the window is " << (now && now->focused ? "focused" : "not focused") << " and "
        << (now && now->urgent ? "urgent" : "not urgent");
    EXPECT_EQ(test::activationTokenWrites(), writesBefore) << "the activation put the token in the environment";
    ASSERT_TRUE(now);
    EXPECT_EQ(now->workspace.toStdString(), "2");
    EXPECT_EQ(now->focusedWorkspace.toStdString(), row.userOn);
    EXPECT_FALSE(screen("wayland-second-start-other-workspace-" + std::string(row.setting) +
                        (row.fromLauncher ? "-launcher-token-" : "-") + panelName() + "-panel")
                     .isNull());
  }
  ASSERT_TRUE(sway({QStringLiteral("focus_on_window_activation"), QStringLiteral("urgent")}));
  controller->forwardWindow()->close();
}

}  // namespace
}  // namespace kavri
