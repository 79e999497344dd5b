// The controller over a real registry (not started): the icon follows the
// published values and the registry's error is shown once and cleared.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/AppNotifier.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/StatusMenuActions.hpp"
#include "FenwardenApp/StandInWindow.hpp"
#include "FenwardenApp/StatusMenuController.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {
namespace {

// Gives each test its own settings file and a registry built over it. The controller's questions
// about the desktop are answered from the fields below, read at the time of each call, so a test
// can change the desktop while the controller runs. The answers capture the fixture itself, so a
// controller must not outlive it.
class StatusMenuControllerTest : public ::testing::Test {
 protected:
  StatusMenuControllerTest() {
    folder = test::scratchFolder("status-menu");
    settings = std::make_shared<SettingsStore>(folder / "settings.json");
    registry = test::appRegistry(settings);
  }

  std::unique_ptr<StatusMenuController> make(bool tray = true) {
    StatusMenuController::Sources sources;
    sources.registry = registry;
    sources.settings = settings;
    sources.openAtLogin = [] { return false; };
    // With tray true the answer is fixed. With tray false it follows trayNow: no tray at first,
    // then one as soon as the test sets trayNow.
    sources.trayAvailable = [this, tray] { return tray || trayNow; };
    sources.quit = [this] { ++quits; };
    sources.menuOpensAlone = [this] { return menuOpensAlone; };
    sources.idleMeasured = [this] { return idleMeasured; };
    // Choosing an item does nothing in these controllers. The tests of what an item does call
    // StatusMenuActions directly.
    return std::make_unique<StatusMenuController>(sources, [](const MenuEntry&, const MenuInputs&) {});
  }

  VaultItemPtr addDrive(const std::string& id, const std::string& label) {
    Header header;
    header.vaultID = id;
    header.label = label;
    auto item = registry->makeItem(VaultLayout(folder / id), header);
    // The list is taken out, extended and set again, because set() is what publishes the change to
    // a controller that already exists. Appending keeps the order of the calls, so the first drive
    // added has index 0.
    auto list = registry->vaults.get();
    list.push_back(item);
    registry->vaults.set(list);
    return item;
  }

  std::filesystem::path folder;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<VaultRegistry> registry;
  bool trayNow = false;
  bool idleMeasured = true;
  bool menuOpensAlone = true;
  int quits = 0;
};

TEST_F(StatusMenuControllerTest, TheIconFollowsDrivesAddedLaterAndForgetsRemovedOnes) {
  auto controller = make();
  // The outcome of this wait is not checked here: if the description stays empty, the comparison
  // below fails.
  test::processUntil([&] { return !controller->iconDescription().isEmpty(); });
  EXPECT_EQ(controller->iconDescription(), "KAVRI — Locked");

  auto work = addDrive("a1", "Work");
  const MountPoint mount{"/media/u/Work", "/dev/loop9"};
  work->state.set(VaultState::Unlocked{mount});
  EXPECT_TRUE(test::processUntil([&] { return controller->iconDescription() == "KAVRI — Unlocked"; }));
  // A drive whose lock is pending still carries its mount, so the icon must stay open. There is no
  // change to wait for, so one pass of the event loop gives a wrong one the chance to show.
  work->state.set(VaultState::LockPending{mount});
  QApplication::processEvents();
  EXPECT_EQ(controller->iconDescription(), "KAVRI — Unlocked");

  // The local pointer keeps the item alive after it leaves the list, so its state can still change
  // below.
  registry->vaults.set({});
  EXPECT_TRUE(test::processUntil([&] { return controller->iconDescription() == "KAVRI — Locked"; }));
  // The removed drive no longer reaches the icon.
  work->state.set(VaultState::Unlocked{mount});
  QApplication::processEvents();
  EXPECT_EQ(controller->iconDescription(), "KAVRI — Locked");

  // The decoy's mount opens the icon by itself, with no drive left in the list.
  registry->decoyMount.set(MountPoint{"/media/u/KAVRI", "/dev/loop8"});
  EXPECT_TRUE(test::processUntil([&] { return controller->iconDescription() == "KAVRI — Unlocked"; }));
}

TEST_F(StatusMenuControllerTest, TheMenuIsBuiltFromTheRegistryWhenItOpens) {
  auto controller = make();
  auto work = addDrive("a1", "Work");
  settings->setInteger(VaultRegistry::idleLockMinutesKey, 30);
  // The drive and the setting were both added after the controller was made. Emitting the signal
  // by hand runs the same rebuild as opening the menu, without putting a menu on the screen.
  emit controller->menu()->aboutToShow();
  const auto actions = controller->menu()->actions();
  ASSERT_GE(actions.size(), 3);
  // The action at index 1, skipped here, is the separator between the status line and the first
  // command.
  EXPECT_EQ(actions[0]->text(), "KAVRI — Locked");
  EXPECT_EQ(actions[2]->text(), "Unlock KAVRI Drive");
  const auto inputs = controller->currentInputs();
  EXPECT_EQ(inputs.idleLockMinutes, 30);
  ASSERT_EQ(inputs.drives.size(), 1u);
  EXPECT_EQ(inputs.drives[0].label, "Work");
}

// Where idle time cannot be measured, the auto-lock the user chose cannot
// fire: the menu greys every choice and shows Off as what holds.
TEST_F(StatusMenuControllerTest, TheAutoLockChoicesSayWhenIdleTimeIsNotMeasured) {
  idleMeasured = false;
  auto controller = make();
  // 15 is one of the offered choices and would be checked if idle time were measured, so a check
  // on Off shows that the stored value is overridden.
  settings->setInteger(VaultRegistry::idleLockMinutesKey, 15);
  emit controller->menu()->aboutToShow();
  QMenu* autoLock = nullptr;
  // findChildren searches the whole tree, which is needed because Auto-lock sits inside the
  // Settings submenu.
  for (QMenu* menu : controller->menu()->findChildren<QMenu*>()) {
    if (menu->title() == "Auto-lock") autoLock = menu;
  }
  ASSERT_NE(autoLock, nullptr);
  int choices = 0;
  for (QAction* action : autoLock->actions()) {
    // Passes over the line that gives the reason and the separator, leaving Off, 5, 15 and 30 min.
    if (!action->isCheckable()) continue;
    ++choices;
    EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    EXPECT_EQ(action->isChecked(), action->text() == "Off") << action->text().toStdString();
  }
  // Without this count, a submenu with no choices at all would pass the loop.
  EXPECT_EQ(choices, 4);
  EXPECT_FALSE(controller->currentInputs().idleMeasured);
}

TEST_F(StatusMenuControllerTest, AnErrorIsShownOnceAndCleared) {
  registry->lastError.set("The drive could not be found.");  // before the controller exists
  QString shown;
  int alerts = 0;
  // Answers each modal alert from a timer: the alert runs its own loop, so
  // nothing may wait for it further down the stack.
  QTimer answerer;
  answerer.setInterval(10);
  QObject::connect(&answerer, &QTimer::timeout, [&] {
    // The test has no pointer to the alert, so each tick looks through the top-level windows.
    // Hidden ones are passed over, so an alert that was answered but not yet deleted is not
    // counted twice.
    for (auto* w : QApplication::topLevelWidgets()) {
      auto* alert = qobject_cast<AlertDialog*>(w);
      if (!alert || !alert->isVisible()) continue;
      ++alerts;
      shown = alert->messageText() + "|" + alert->informativeText();
      alert->buttons()[0]->click();
    }
  });
  answerer.start();
  auto controller = make();
  // The wait also runs the event loop in which the timer answers the alert. An error that has been
  // shown ends as an empty optional.
  EXPECT_TRUE(test::processUntil([&] { return !registry->lastError.get().has_value(); }));
  EXPECT_EQ(shown, "Error|The drive could not be found.");
  EXPECT_EQ(alerts, 1);

  // An empty message is not treated as an error. One that was handled would be reset to no value,
  // as above, while this one must still hold its empty string after two passes of the event loop.
  registry->lastError.set("");
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(registry->lastError.get(), std::optional<std::string>(""));
}

TEST_F(StatusMenuControllerTest, WithoutATrayAWindowCarriesTheMenuUntilOneAppears) {
  auto controller = make(false);
  ASSERT_NE(controller->fallbackWindow(), nullptr);
  EXPECT_TRUE(controller->fallbackWindow()->isVisible());
  trayNow = true;
  // Changing trayNow tells the controller nothing, so the test asks it to place the menu again.
  // The window may go only later, in the event loop, hence the wait.
  controller->placeMenu();
  EXPECT_TRUE(test::processUntil([&] { return controller->fallbackWindow() == nullptr; }));
}

TEST_F(StatusMenuControllerTest, ClosingTheNoTrayWindowAsksAndTheWindowKeptRunningComesBack) {
  auto controller = make(false);
  StandInWindow* window = controller->fallbackWindow();
  ASSERT_NE(window, nullptr);
  // Closes the window and answers the question this raises. The close itself is refused, so the
  // window must still be visible while the alert is up. If no alert comes, the answer is false and
  // the ASSERT around the call ends the test before a null alert is used.
  const auto answer = [&](const char* button) {
    window->close();
    EXPECT_TRUE(window->isVisible());
    if (!test::processUntil([&] { return window->closeAlert() && window->closeAlert()->isVisible(); })) return false;
    // Fetched anew on each call, since the alert of the previous call has already been answered.
    AlertDialog* alert = window->closeAlert();
    EXPECT_EQ(alert->messageText(), "Quit KAVRI?");
    EXPECT_EQ(alert->informativeText(), StandInWindow::closeInformative);
    for (auto* b : alert->buttons()) {
      if (b->text() == button) b->click();
    }
    return true;
  };

  ASSERT_TRUE(answer("Keep Running"));
  // Keep Running hides the window and leaves the application running. The controller keeps the
  // window, which is why the same pointer is used again below.
  EXPECT_TRUE(test::processUntil([&] { return !window->isVisible(); }));
  EXPECT_EQ(quits, 0);
  // Started again: the window that was kept running comes back.
  controller->bringForward();
  EXPECT_TRUE(window->isVisible());

  ASSERT_TRUE(answer("Quit"));
  EXPECT_TRUE(test::processUntil([&] { return quits == 1; }));
}

// Started again beside a tray on a desktop where a menu cannot open by
// itself (Wayland): a small window of ours carries the menu, never the bare
// menu (which the compositor would make a window of its own, tiled over the
// whole screen); a window the user left open comes first.
TEST_F(StatusMenuControllerTest, ASecondStartBesideATrayShowsAWindowNeverABareMenu) {
  menuOpensAlone = false;
  auto controller = make(true);
  ASSERT_EQ(controller->fallbackWindow(), nullptr);
  controller->bringForward();
  QApplication::processEvents();
  EXPECT_FALSE(controller->menu()->isVisible());
  StandInWindow* window = controller->forwardWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  // Of fixed size, so a tiling desktop floats it rather than fill the screen.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_LT(window->width(), 400);

  // Closed, it only hides: the tray still reaches the application.
  window->close();
  QApplication::processEvents();
  EXPECT_FALSE(window->isVisible());
  // No question this time, unlike the window shown without a tray, where closing asks whether to
  // quit.
  EXPECT_EQ(window->closeAlert(), nullptr);
  EXPECT_EQ(quits, 0);

  // A wizard left open is what a second start brings forward.
  QDialog wizard;
  wizard.setWindowTitle("Create KAVRI Drive");
  wizard.show();
  // The controller was never handed this dialog, so it has to find it among the application's open
  // windows. The small window closed above must stay hidden.
  controller->bringForward();
  QApplication::processEvents();
  EXPECT_FALSE(window->isVisible());
  EXPECT_FALSE(controller->menu()->isVisible());
  EXPECT_TRUE(wizard.isVisible());
}

// The controller follows each drive's state: the drive's "Touch your key to
// unlock" goes once the drive stops waiting for the touch.
TEST_F(StatusMenuControllerTest, ATouchRequestGoesWhenTheDriveStopsWaitingForTheTouch) {
  // Stands in for the desktop's notification service and logs the calls it gets. It has to be
  // running before the notice is posted.
  test::DBusMock daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.running());
  auto controller = make();
  auto work = addDrive("t1", "Touchy");
  // Counts by method name over the whole log of the mock, so the numbers add up over the test and
  // do not restart between steps.
  const auto calls = [](const char* method) {
    int n = 0;
    for (const auto& call : test::mockCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications")) {
      if (call.method == method) ++n;
    }
    return n;
  };
  work->state.set(VaultState::AwaitingTouch{});
  // The test posts the notice itself, so what is checked of the controller is that it withdraws
  // it. The state must not change before Notify has arrived, because a notification is closed by
  // the id that the service returned for it.
  AppNotifier::post(VaultNotice::AwaitingTouch{}, "Touchy");
  ASSERT_TRUE(test::processUntil([&] { return calls("Notify") == 1; }));
  EXPECT_EQ(calls("CloseNotification"), 0);
  work->state.set(VaultState::Locked{});  // the PIN prompt was cancelled
  EXPECT_TRUE(test::processUntil([&] { return calls("CloseNotification") == 1; }));
}

// No controller takes part: entries from buildStatusMenu go straight to perform(), and the
// callbacks write to a log whose order is compared at the end.
TEST_F(StatusMenuControllerTest, SettingsItemsStoreTheirValues) {
  std::vector<std::string> log;
  bool loginOn = false;
  bool loginWorks = true;
  StatusMenuActions::Parts parts;
  parts.registry = registry;
  parts.settings = settings;
  parts.quit = [&] { log.push_back("quit"); };
  parts.loginItemEnabled = [&] { return loginOn; };
  // When loginWorks is false the setting stays as it was and the false return reports the failure,
  // which has to lead to the alert in the log.
  parts.setLoginItem = [&](bool on) {
    if (loginWorks) loginOn = on;
    return loginWorks;
  };
  parts.alert = [&](const std::string& m, const std::string& i) { log.push_back(m + ": " + i); };
  parts.about = [&] { log.push_back("about"); };
  StatusMenuActions actions(parts);

  const auto choose = [&](const std::string& title, const std::vector<MenuEntry>& menu) {
    // Searches depth first and performs the first action with this title. The check on the kind
    // passes over submenus and other rows. It is a std::function because a lambda held in auto
    // can't call itself by name.
    std::function<bool(const std::vector<MenuEntry>&)> find = [&](const std::vector<MenuEntry>& entries) {
      for (const auto& e : entries) {
        if (e.title == title && e.kind == MenuEntry::Kind::action) {
          actions.perform(e, MenuInputs{});
          return true;
        }
        if (find(e.children)) return true;
      }
      return false;
    };
    ASSERT_TRUE(find(menu)) << title;
  };
  // Built once from default inputs and not rebuilt between choices, so the toggles below can't
  // rely on the menu to know the current setting.
  const auto menu = buildStatusMenu(MenuInputs{});
  choose("30 min", menu);
  EXPECT_EQ(registry->idleLockMinutes(), 30);
  choose("Off", menu);
  // Off is stored as 0 minutes.
  EXPECT_EQ(registry->idleLockMinutes(), 0);
  EXPECT_TRUE(registry->unlockOnInsert());
  choose("Unlock when a key is inserted", menu);
  EXPECT_FALSE(registry->unlockOnInsert());
  choose("Open at login", menu);
  EXPECT_TRUE(loginOn);
  // From here the login item refuses to change, so the same entry that worked above must now raise
  // the alert.
  loginWorks = false;
  choose("Open at login", menu);
  choose("About KAVRI", menu);
  choose("Quit KAVRI", menu);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "Open at login: Couldn’t change this setting. KAVRI couldn’t write its entry in "
                     "~/.config/autostart.",
                     "about", "quit"}));
}

TEST_F(StatusMenuControllerTest, DriveItemsReachTheDriveTheMenuShowed) {
  auto work = addDrive("a1", "Work");
  auto home = addDrive("b2", "Home");
  std::vector<std::string> log;
  StatusMenuActions::Parts parts;
  parts.registry = registry;
  parts.settings = settings;
  parts.hooks.addKey = [&](VaultItemPtr item) { log.push_back("add key " + item->label()); };
  StatusMenuActions actions(parts);

  StatusMenuController::Sources sources;
  sources.registry = registry;
  sources.settings = settings;
  sources.openAtLogin = [] { return false; };
  sources.trayAvailable = [] { return true; };
  // The empty handler is enough because no item is chosen through this controller's menu. It only
  // supplies the inputs.
  StatusMenuController controller(sources, {});
  const auto inputs = controller.currentInputs();
  // With two drives the menu starts with one submenu for each, so index 1 is Home. The last child
  // of a drive's submenu is Manage, whose first entry is "Add a key" and whose last is "Delete
  // KAVRI Drive".
  const auto menu = buildStatusMenu(inputs);
  // Second drive's Manage > "Add a key".
  const auto& addKey = menu[1].children.back().children.front();
  ASSERT_EQ(addKey.title, "Add a key");
  actions.perform(addKey, inputs);
  EXPECT_EQ(log, std::vector<std::string>{"add key Home"});

  // The drive was removed while the menu was open: nothing happens to the
  // drive that took its place.
  registry->vaults.set({work});
  // perform() gets the inputs the menu was built from, so index 1 still means Home although the
  // registry now holds only Work. The log must not grow.
  actions.perform(addKey, inputs);
  EXPECT_EQ(log, std::vector<std::string>{"add key Home"});
  // An operation not handed in yet only logs.
  const auto& remove = menu[0].children.back().children.back();
  ASSERT_EQ(remove.title, "Delete KAVRI Drive");
  // No hook was set for this command. Calling an empty std::function would throw and fail the
  // test, so returning normally is the check.
  actions.perform(remove, inputs);
}

TEST(AboutBox, ShowsItsTitleAndTextInFull) {
  const auto box = StatusMenuActions::makeAboutBox();
  box->show();
  // Sizes are compared only after the window is exposed, when its layout has been applied.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
  EXPECT_EQ(box->windowTitle(), QStringLiteral("About KAVRI"));
  // The title in a bold title-bar font, with room left for the bar's
  // buttons.
  QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
  titleFont.setBold(true);
  EXPECT_GE(box->width(), QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + 100);
  // This is the object name QMessageBox gives the label that holds its text.
  auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text().startsWith(QStringLiteral("KAVRI ")));
  // The label is at least as wide as the whole text set on one line, so no part of it is cut off.
  EXPECT_GE(text->width(), text->fontMetrics().horizontalAdvance(text->text()));
  EXPECT_TRUE(box->rect().contains(text->geometry()));
  test::screenshot(box.get(), "about-box");
}

TEST(StatusIconImage, TheUpdateBadgeWidensTheImageByThree) {
  // The two images differ only in the second argument, the one that adds the badge.
  const auto plain = StatusMenuController::trayPixmap(false, false, false);
  const auto badged = StatusMenuController::trayPixmap(false, true, false);
  ASSERT_FALSE(plain.isNull());
  EXPECT_EQ(badged.width(), plain.width() + 3);
  EXPECT_EQ(badged.height(), plain.height());
  // The dot sits in the top-right corner.
  const auto image = badged.toImage();
  // The three added columns run from width - 3 to width - 1, so this pixel lies in the first of
  // them, in the third row. An alpha above 0 means that something was drawn there.
  EXPECT_GT(qAlpha(image.pixel(badged.width() - 3, 2)), 0);
  EXPECT_FALSE(StatusMenuController::trayPixmap(true, false, true).isNull());
  for (auto icon : {MenuIcon::lockOpen, MenuIcon::lockClosed, MenuIcon::lockWarning, MenuIcon::hourglass}) {
    EXPECT_FALSE(StatusMenuController::stateIcon(icon, false).isNull());
  }
}

// A stored drive whose header files are damaged: the menu names it with its
// reason, keeps Create and Add, and its "Remove from list" takes it off the
// stored list.
TEST_F(StatusMenuControllerTest, ADamagedDriveIsShownWithItsReasonAndCanBeRemovedFromTheList) {
  const auto drive = folder / "Old.kavri";
  std::filesystem::create_directories(drive);
  // A lone brace is not complete JSON, so the header can't be parsed, and there is no other header
  // file in the folder to fall back on. The stream closes at the end of the statement, before the
  // registry reads the file.
  std::ofstream(drive / "header.json") << "{";
  settings->setStrings(VaultRegistry::defaultsKey, {drive.string()});
  // Replaces the fixture's registry with one that gets started. The stored list must be in the
  // settings before start(), and make() must come after this line, because it hands the controller
  // the registry of that moment.
  registry = test::appRegistry(settings, test::unwatchedParts());
  bool started = false;
  registry->start([&] { started = true; });
  ASSERT_TRUE(test::processUntil([&] { return started; }));

  const auto inputs = make()->currentInputs();
  ASSERT_EQ(inputs.unavailable.size(), 1u);
  EXPECT_EQ(inputs.unavailable[0].path, drive.string());
  EXPECT_FALSE(inputs.unavailable[0].reason.empty());
  const auto menu = buildStatusMenu(inputs);
  std::vector<std::string> titles;
  const MenuEntry* remove = nullptr;
  for (const auto& entry : menu) {
    titles.push_back(entry.title);
    for (const auto& child : entry.children) {
      // Points into menu, which must stay alive and unchanged until perform() below has used the
      // entry.
      if (child.command == MenuCommand::forgetUnavailable) remove = &child;
    }
  }
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Old.kavri — Unavailable: its metadata can’t be read"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Create new KAVRI Drive"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Add existing KAVRI Drive"), titles.end());
  ASSERT_NE(remove, nullptr);

  StatusMenuActions::Parts parts;
  parts.registry = registry;
  parts.settings = settings;
  StatusMenuActions(parts).perform(*remove, inputs);
  EXPECT_TRUE(registry->unavailableDrives().empty());
  // A second store opened on the same file shows that the removal reached the disk and not just
  // the memory of the first store.
  EXPECT_EQ(SettingsStore(folder / "settings.json").strings(VaultRegistry::defaultsKey), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(drive)) << "its files stay";
}

}  // namespace
}  // namespace kavri
