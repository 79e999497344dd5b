// The tray item on a real X11 tray (Debian's trayer on the private Xvfb):
// the item appears with its icon, a real click opens the menu, and the icon
// follows a drive that unlocks and locks. Screenshots go to the build folder.
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/StatusMenuController.hpp"
#include "FenwardenApp/TrayLook.hpp"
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

// The icon on a dark panel and on a light one (trayer painted in either
// colour): its lock stands out from the panel by at least 3:1, the contrast
// an icon needs. Both are photographed into the build folder.
TEST(Tray, TheIconStandsOutOnADarkPanelAndOnALightOne) {
  struct Case {
    const char* name;
    QColor panel;
  };
  for (const Case& c : {Case{"dark", QColor(0x30, 0x30, 0x30)}, Case{"light", QColor(0xf0, 0xf0, 0xf0)}}) {
    SCOPED_TRACE(c.name);
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                            "--transparent", "true", "--alpha", "0", "--tint",
                            QStringLiteral("0x%1").arg(c.panel.rgb() & 0xffffff, 6, 16, QLatin1Char('0'))});
    ASSERT_TRUE(trayer.waitForStarted());
    ASSERT_TRUE(test::processUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 60000));
    const auto drive = test::oneDriveRegistry(std::string("tray-") + c.name);
    StatusMenuController::Sources sources;
    sources.registry = drive.registry;
    sources.settings = drive.settings;
    sources.openAtLogin = [] { return false; };
    StatusMenuController controller(sources, {});
    // The panel's colour is read where the tray placed the item.
    EXPECT_TRUE(test::processUntil(
        [&] { return controller.panelColour() && TrayLook::contrast(*controller.panelColour(), c.panel) < 1.1; },
        60000));

    // The strongest contrast any pixel of the item makes with the panel.
    const auto strongest = [&] {
      const QRect item = controller.trayIcon()->geometry();
      const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, item.x(), item.y(), item.width(),
                                                                        item.height()).toImage();
      double most = 1.0;
      for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) most = std::max(most, TrayLook::contrast(shot.pixel(x, y), c.panel));
      }
      return most;
    };
    double seen = 1.0;
    EXPECT_TRUE(test::processUntil([&] { return (seen = strongest()) >= 3.0; }, 30000)) << "contrast " << seen;
    saveScreen(std::string("tray-on-") + c.name + "-panel");
    trayer.terminate();
    trayer.waitForFinished();
  }
}

TEST(TrayLook, TheDrawingFollowsThePanelAndARimServesAnUnknownOne) {
  using L = TrayLook::Look;
  struct Case {
    std::optional<QColor> panel;
    L look;
  };
  const std::vector<Case> cases = {
      {QColor(0x30, 0x30, 0x30), L::forDarkPanel}, {QColor(0, 0, 0), L::forDarkPanel},
      {QColor(0xf0, 0xf0, 0xf0), L::forLightPanel}, {QColor(0xff, 0xff, 0xff), L::forLightPanel},
      {QColor(0x3d, 0xae, 0xe9), L::forLightPanel},  // a mid blue: the dark lock reads better
      {std::nullopt, L::forAnyPanel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrayLook::forPanel(c.panel), c.look) << (c.panel ? c.panel->name().toStdString() : "unknown");
  }
  EXPECT_NEAR(TrayLook::contrast(QColor(0, 0, 0), QColor(255, 255, 255)), 21.0, 0.01);
  EXPECT_NEAR(TrayLook::contrast(QColor(29, 29, 31), QColor(48, 48, 48)), 1.28, 0.02);

  // The rimmed lock keeps 3:1 on either panel.
  const QImage rimmed = StatusMenuController::trayPixmap(false, false, L::forAnyPanel).toImage();
  for (const QColor panel : {QColor(0x30, 0x30, 0x30), QColor(0xf0, 0xf0, 0xf0)}) {
    double most = 1.0;
    for (int y = 0; y < rimmed.height(); ++y) {
      for (int x = 0; x < rimmed.width(); ++x) {
        const QColor pixel = rimmed.pixelColor(x, y);
        if (pixel.alpha() == 255) most = std::max(most, TrayLook::contrast(pixel, panel));
      }
    }
    EXPECT_GE(most, 3.0) << panel.name().toStdString();
  }
}

}  // namespace
}  // namespace kavri
