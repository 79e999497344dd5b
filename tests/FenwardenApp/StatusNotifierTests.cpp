// The tray item over D-Bus (StatusNotifierItem with its com.canonical.dbusmenu
// menu), as a panel reads it: the host in sni-host.py serves the watcher,
// reads the menu the moment the item registers, tells it the menu is about
// to show, and clicks an item. Runs on the private X server, where the
// toolkit picks the D-Bus tray because a host is registered.
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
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

// The host's steps, one JSON object a line, by step name.
QJsonObject step(const std::vector<QJsonObject>& steps, const QString& name) {
  for (const auto& s : steps) {
    if (s.value("step").toString() == name) return s;
  }
  return {};
}

QStringList labels(const QJsonArray& items) {
  QStringList result;
  for (const auto& item : items) result << item.toObject().value("label").toString();
  return result;
}

TEST(StatusNotifier, TheExportedMenuIsCompleteBeforeItOpensAndAnItemActs) {
  QProcess host;
  host.start(QStringLiteral(KAVRI_PYTHON),
             {QStringLiteral(KAVRI_TEST_SOURCE_DIR "/tests/FenwardenApp/sni-host.py"), QStringLiteral("About KAVRI")});
  ASSERT_TRUE(host.waitForStarted());
  std::vector<QJsonObject> steps;
  const auto readSteps = [&] {
    while (host.canReadLine()) steps.push_back(QJsonDocument::fromJson(host.readLine()).object());
  };
  ASSERT_TRUE(test::processUntil([&] {
    readSteps();
    return !step(steps, "ready").isEmpty() || host.state() == QProcess::NotRunning;
  }));
  ASSERT_FALSE(step(steps, "ready").isEmpty()) << host.readAllStandardError().toStdString();
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

  const auto drive = test::oneDriveRegistry("sni");
  std::vector<std::string> chosen;
  const auto menuController = test::recordingMenu(drive, chosen);
  auto& controller = *menuController;
  EXPECT_EQ(controller.fallbackWindow(), nullptr);

  ASSERT_TRUE(test::processUntil([&] {
    readSteps();
    return host.state() == QProcess::NotRunning;
  })) << "the host never finished";
  readSteps();
  ASSERT_EQ(host.exitCode(), 0) << host.readAllStandardError().toStdString();

  EXPECT_EQ(step(steps, "item").value("title").toString(), QCoreApplication::applicationName());
  // Read before anything told the item its menu is about to show.
  const QJsonArray before = step(steps, "layout").value("items").toArray();
  const QStringList shown = labels(before);
  ASSERT_FALSE(shown.isEmpty()) << "the exported menu was empty";
  EXPECT_EQ(shown.value(0), "KAVRI — Locked");
  EXPECT_TRUE(shown.contains("Unlock KAVRI Drive")) << shown.join(" | ").toStdString();
  EXPECT_TRUE(shown.contains("Quit KAVRI")) << shown.join(" | ").toStdString();
  // "No update needed" was true: the menu the host holds is the one shown,
  // with the same items.
  const QJsonObject opened = step(steps, "opened");
  EXPECT_FALSE(opened.value("update_needed").toBool());
  EXPECT_EQ(opened.value("items").toArray(), before);

  ASSERT_TRUE(step(steps, "click").value("found").toBool());
  EXPECT_TRUE(test::processUntil([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"About KAVRI"});
}

}  // namespace
}  // namespace kavri
