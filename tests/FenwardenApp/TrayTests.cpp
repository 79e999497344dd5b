// The tray item on a real X11 tray (Debian's trayer on the private Xvfb):
// the item appears with its icon, a real click opens the menu, and the icon
// follows a drive that unlocks and locks. Screenshots go to the build folder.
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/StatusMenuController.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {
namespace {

void saveScreen(const std::string& name) {
  const auto shot = QGuiApplication::primaryScreen()->grabWindow(0);
  std::filesystem::create_directories(KAVRI_SCREENSHOT_DIR);
  shot.save(QString::fromStdString(std::string(KAVRI_SCREENSHOT_DIR) + "/" + name + ".png"));
}

TEST(Tray, TheItemAppearsOpensItsMenuAndFollowsTheDrive) {
  QProcess trayer;
  trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
  ASSERT_TRUE(trayer.waitForStarted());
  ASSERT_TRUE(test::processUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 60000));

  const auto folder = test::scratchFolder("tray");
  auto settings = std::make_shared<SettingsStore>(folder / "settings.json");
  VaultRegistry::Parts parts;
  parts.executor = QtMainExecutor::create();
  parts.settings = settings;
  parts.ui = makeQtUserInterface();
  auto registry = VaultRegistry::create(std::move(parts));
  Header header;
  header.vaultID = "a1";
  header.label = "Work";
  auto work = registry->makeItem(VaultLayout(folder / "a1"), header);
  registry->vaults.set({work});

  StatusMenuController::Sources sources;
  sources.registry = registry;
  sources.settings = settings;
  sources.openAtLogin = [] { return false; };
  StatusMenuController controller(sources, {});
  EXPECT_EQ(controller.fallbackWindow(), nullptr);
  // The item reports where it sits once the tray (at the screen's right
  // edge) has embedded it.
  ASSERT_TRUE(test::processUntil(
      [&] {
        const auto where = controller.trayIcon()->geometry();
        return where.isValid() && where.x() > 0;
      },
      60000));
  EXPECT_TRUE(controller.trayIcon()->isVisible());
  EXPECT_EQ(controller.iconDescription(), "KAVRI — Locked");
  saveScreen("tray-locked");

  // A real left click on the item, through the X server, opens the menu,
  // built from the registry.
  const auto centre = controller.trayIcon()->geometry().center();
  // Started, not waited for: the event loop keeps running while it clicks.
  QProcess click;
  click.start("xdotool", {"mousemove", QString::number(centre.x()), QString::number(centre.y()), "sleep", "0.3",
                          "click", "1"});
  ASSERT_TRUE(test::processUntil([&] { return click.state() == QProcess::NotRunning; }, 30000));
  ASSERT_EQ(click.exitCode(), 0) << centre.x() << "," << centre.y();
  ASSERT_TRUE(test::processUntil([&] { return controller.menu()->isVisible(); }, 30000))
      << "clicked at " << centre.x() << "," << centre.y();
  EXPECT_EQ(controller.menu()->actions().value(0)->text(), "KAVRI — Locked");
  saveScreen("tray-menu-open");
  controller.menu()->hide();

  work->state.set(VaultState::Unlocked{MountPoint{"/media/u/Work", "/dev/loop9"}});
  EXPECT_TRUE(test::processUntil([&] { return controller.iconDescription() == "KAVRI — Unlocked"; }));
  EXPECT_EQ(controller.trayIcon()->toolTip(), "KAVRI — Unlocked");
  saveScreen("tray-unlocked");
  work->state.set(VaultState::Locked{});
  EXPECT_TRUE(test::processUntil([&] { return controller.iconDescription() == "KAVRI — Locked"; }));

  trayer.terminate();
  trayer.waitForFinished();
}

}  // namespace
}  // namespace kavri
