/*
 * Checks the app's ties to the Linux desktop: the autostart entry on disk, a mock file manager on
 * the session bus, a shell script in place of xdg-open, and real signals raised in the test
 * process. Results that arrive through the event loop are awaited with processUntil or
 * waitForWindow, and a short wait that finds no window stands for "no alert came". PATH, the bus
 * name and the autostart entry are shared by the whole process, so a test that changes one must
 * put it back before the next test reads it.
 */
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QPointer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <fstream>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/BrandAppearance.hpp"
#include "FenwardenApp/FinderOpen.hpp"
#include "FenwardenApp/GlobalHotKey.hpp"
#include "FenwardenApp/LaunchAtLogin.hpp"
#include "FenwardenApp/MainMenu.hpp"
#include "FenwardenApp/QuitSignals.hpp"
#include "FenwardenApp/WebPage.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAtLogin, WritesAndRemovesTheAutostartEntry) {
  const QString path = LaunchAtLogin::entryPath();
  EXPECT_TRUE(path.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart/"));
  EXPECT_TRUE(path.endsWith(".desktop"));
  // Clears what an earlier test or run may have left, so the first checks start from "off".
  QFile::remove(path);
  EXPECT_FALSE(LaunchAtLogin::isEnabled());
  EXPECT_TRUE(LaunchAtLogin::set(false));  // nothing to do

  ASSERT_TRUE(LaunchAtLogin::set(true));
  EXPECT_TRUE(LaunchAtLogin::isEnabled());
  // A file replaced through a rename gets a new inode, so equal numbers show that the second
  // set(true) left the same file in place.
  struct stat first {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &first), 0);
  EXPECT_TRUE(LaunchAtLogin::set(true));  // already on: not written again
  struct stat second {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);

  ASSERT_TRUE(LaunchAtLogin::set(false));
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(LaunchAtLogin::isEnabled());
}

TEST(LaunchAtLogin, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    ASSERT_TRUE(LaunchAtLogin::set(true));
    // Appends to the entry just written, as a desktop's own settings might. The stream is a
    // temporary, so it is flushed and closed before isEnabled() reads the file.
    std::ofstream(LaunchAtLogin::entryPath().toStdString(), std::ios::app) << line << "\n";
    EXPECT_FALSE(LaunchAtLogin::isEnabled()) << line;
    // Switching off must also succeed for an entry that is present but already counts as off.
    EXPECT_TRUE(LaunchAtLogin::set(false));
    // Switching on again writes a fresh entry.
    ASSERT_TRUE(LaunchAtLogin::set(true));
    EXPECT_TRUE(LaunchAtLogin::isEnabled());
    QFile::remove(LaunchAtLogin::entryPath());
  }
}

TEST(LaunchAtLogin, TheExecLineQuotesThePath) {
  // Once the C++ escapes are read, the expected line is Exec="/opt/My Apps/50%%/Fen\"warden\$".
  // The quotes keep the space inside one argument, % is doubled because a single one starts a
  // field code, and the inner quote and dollar sign get a backslash.
  const QString text = LaunchAtLogin::entryText(QStringLiteral("/opt/My Apps/50%/Fen\"warden$"));
  EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"/opt/My Apps/50%%/Fen\\\"warden\\$\"\n"))) << text.toStdString();
  EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\nType=Application\nName=KAVRI\n")));
}

// An xdg-open of its own first on PATH for the life of the object: it
// records what it was asked to open and exits with `status` (3: no handler
// for it, as xdg-open says on a desktop without one).
class FakeOpener {
 public:
  // The old PATH is saved in the initializer list, before the body changes it. With status 3 the
  // script appends its first argument as one line to `opened` and ends with "exit 3". The folder's
  // path stands in single quotes there, so it must not contain one.
  explicit FakeOpener(int status) : folder_(test::scratchFolder("opener")), oldPath_(qgetenv("PATH")) {
    const fs::path script = folder_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (folder_ / "opened").string() << "'\nexit "
                          << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // Put in front of the old PATH, not in its place, so other programs are still found.
    qputenv("PATH", QByteArray::fromStdString(folder_.string()) + ":" + oldPath_);
  }
  // Restores the value seen at construction, so objects whose lives overlap must end in reverse
  // order.
  ~FakeOpener() { qputenv("PATH", oldPath_); }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  QStringList opened() const {
    QFile file(QString::fromStdString((folder_ / "opened").string()));
    // The script creates the file on its first run, so a missing file means nothing was opened
    // yet.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

 private:
  fs::path folder_;
  QByteArray oldPath_;
};

TEST(FinderOpen, RevealsTheFirstVisibleEntryOrOpensTheVolume) {
  const fs::path volume = test::scratchFolder("volume");
  EXPECT_EQ(FinderOpen::firstVisibleEntry(QString::fromStdString(volume.string())), QString());
  std::ofstream(volume / ".hidden") << "x";
  EXPECT_EQ(FinderOpen::firstVisibleEntry(QString::fromStdString(volume.string())), QString());
  // b.txt is written before a.txt, so the expected a.txt shows that names decide, not the order of
  // creation.
  std::ofstream(volume / "b.txt") << "x";
  std::ofstream(volume / "a.txt") << "x";
  EXPECT_EQ(FinderOpen::firstVisibleEntry(QString::fromStdString(volume.string())),
            QString::fromStdString((volume / "a.txt").string()));
  EXPECT_EQ(FinderOpen::firstVisibleEntry(QStringLiteral("/nonexistent/volume")), QString());
}

QStringList shownItems() {
  QStringList items;
  for (const auto& call : test::mockCalls("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1")) {
    // The first argument of ShowItems is a list of URLs. The lists of all recorded calls are
    // joined into one.
    if (call.method == "ShowItems" && !call.arguments.isEmpty()) items << call.arguments[0].toStringList();
  }
  return items;
}

TEST(FinderOpen, AskTheFileManagerAndFallBackWhenNoneAnswers) {
  const fs::path volume = test::scratchFolder("volume");
  std::ofstream(volume / "report.txt") << "x";
  const QString mount = QString::fromStdString(volume.string());
  // Lives through the whole test, so its record grows: empty while the file manager answers, one
  // entry after the fallback, two after the empty volume.
  FakeOpener opener(0);
  {
    test::DBusMock manager("org.freedesktop.FileManager1",
                           {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                            "org.freedesktop.FileManager1"});
    ASSERT_TRUE(manager.running());
    QDBusMessage add = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                      "org.freedesktop.DBus.Mock", "AddMethod");
    // "ass" is the D-Bus signature of ShowItems: an array of strings for the URLs, then one string
    // for the startup ID. The mock must have the method before openVolume calls it.
    add << QString() << QStringLiteral("ShowItems") << QStringLiteral("ass") << QString() << QString();
    ASSERT_EQ(QDBusConnection::sessionBus().call(add).type(), QDBusMessage::ReplyMessage);
    FinderOpen::openVolume(mount);
    QStringList items;
    // Assigns inside the condition, so `items` keeps the very list that ended the wait.
    ASSERT_TRUE(test::processUntil([&] { return !(items = shownItems()).isEmpty(); }));
    EXPECT_EQ(items, QStringList{QUrl::fromLocalFile(mount + "/report.txt").toString()});
    EXPECT_TRUE(opener.opened().isEmpty());
  }
  // No file manager on the bus: the volume is opened instead.
  FinderOpen::openVolume(mount);
  ASSERT_TRUE(test::processUntil([&] { return !opener.opened().isEmpty(); }));
  EXPECT_EQ(opener.opened(), QStringList{mount});
  // An empty volume is opened without asking the file manager.
  const fs::path empty = test::scratchFolder("volume");
  FinderOpen::openVolume(QString::fromStdString(empty.string()));
  ASSERT_TRUE(test::processUntil([&] { return opener.opened().size() == 2; }));
  EXPECT_EQ(opener.opened().value(1), QString::fromStdString(empty.string()));
  EXPECT_TRUE(shownItems().isEmpty());
  // Neither fallback may raise an alert, since the opener exited with 0 both times.
  EXPECT_EQ(test::waitForWindow([](QWidget* w) { return qobject_cast<AlertDialog*>(w) != nullptr; }, 300), nullptr);
}

TEST(FinderOpen, WhenNothingCanShowTheDriveAnAlertSaysWhereItIsMounted) {
  const fs::path volume = test::scratchFolder("volume");
  std::ofstream(volume / "report.txt") << "x";
  const QString mount = QString::fromStdString(volume.string());
  // Matches on the mount path as well as the type, so an alert about something else is not taken
  // for this one.
  const auto alertFor = [&mount] {
    return test::waitForWindow([&mount](QWidget* w) {
      auto* alert = qobject_cast<AlertDialog*>(w);
      return alert && alert->isVisible() && alert->informativeText().contains(mount);
    });
  };
  {
    // No file manager on the bus, and xdg-open finds no handler.
    FakeOpener opener(3);
    FinderOpen::openVolume(mount);
    auto* alert = qobject_cast<AlertDialog*>(alertFor());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(opener.opened(), QStringList{mount});
    EXPECT_EQ(alert->messageText(), "No file manager could open the drive");
    EXPECT_EQ(alert->informativeText(),
              "Your KAVRI Drive is mounted at " + mount + ". Open that folder in a file manager or terminal.");
    // A QPointer turns null when its object is deleted, so the wait below proves that the click
    // disposes of the alert as well as hiding it.
    QPointer<AlertDialog> closed(alert);
    alert->buttons().first()->click();
    EXPECT_TRUE(test::processUntil([&] { return closed.isNull(); }));
  }
  // No xdg-open at all.
  const QByteArray path = qgetenv("PATH");
  // PATH now names just an empty folder, so xdg-open cannot be started at all, unlike the case
  // above where it runs and fails.
  qputenv("PATH", QByteArray::fromStdString(test::scratchFolder("empty-bin").string()));
  FinderOpen::openVolume(mount);
  auto* alert = alertFor();
  // Restored before the assertion, because a failing ASSERT returns at once and would leave later
  // tests without a usable PATH.
  qputenv("PATH", path);
  ASSERT_NE(alert, nullptr);
  // Deleted by hand, since no button is pressed here and a leftover alert could be found by a
  // later test.
  delete alert;
}

// "KAVRI Key Support" opens the page in the browser; where none opens it,
// the address is shown to be copied, never nothing.
TEST(WebPage, WhereNoBrowserOpensThePageItsAddressIsShown) {
  const QUrl url(QStringLiteral("https://kavri.example/support/keys"));
  // `patience` bounds the wait: short where no alert should come, so the test does not stall, and
  // long where one must.
  const auto addressShown = [&url](int patience) {
    return qobject_cast<AlertDialog*>(test::waitForWindow(
        [&url](QWidget* w) {
          auto* alert = qobject_cast<AlertDialog*>(w);
          return alert && alert->isVisible() && alert->informativeText().contains(url.toString());
        },
        patience));
  };
  {
    FakeOpener browser(0);
    WebPage::open(url, QStringLiteral("KAVRI Key Support page"));
    ASSERT_TRUE(test::processUntil([&] { return !browser.opened().isEmpty(); }));
    EXPECT_EQ(browser.opened(), QStringList{url.toString()});
    EXPECT_EQ(addressShown(300), nullptr);
  }
  {
    // xdg-open finds no browser.
    FakeOpener none(3);
    WebPage::open(url, QStringLiteral("KAVRI Key Support page"));
    // Held in a QPointer from the start, so the last wait can see the alert being deleted after
    // its button is clicked.
    QPointer<AlertDialog> alert = addressShown(120000);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->messageText(), "No web browser could open the KAVRI Key Support page");
    EXPECT_EQ(alert->informativeText(), "Open this address in a web browser:\n" + url.toString());
    EXPECT_TRUE(alert->informativeLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    // A modal alert would block the other windows while the user copies the address.
    EXPECT_FALSE(alert->isModal());
    EXPECT_FALSE(test::screenshot(alert, "key-support-address").isNull());
    alert->buttons().first()->click();
    EXPECT_TRUE(test::processUntil([&] { return alert.isNull(); }));
  }
  // No xdg-open at all.
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(test::scratchFolder("empty-bin").string()));
  WebPage::open(url, QStringLiteral("KAVRI Key Support page"));
  auto* alert = addressShown(120000);
  // Put back before the assertion, which may leave the test early.
  qputenv("PATH", path);
  ASSERT_NE(alert, nullptr);
  delete alert;
}

TEST(MainMenu, KeyEquivalentsReachTheFocusedWidgetAndTheQuitPath) {
  int quits = 0;
  MainMenu menu([&] { ++quits; });
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit(&window);
  layout->addWidget(field);
  window.show();
  window.activateWindow();
  // Qt delivers shortcuts to the active window, so key presses sent before this point could be
  // lost.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  field->setFocus();
  QTest::keyClicks(field, QStringLiteral("hello"));
  // The steps build on each other: Ctrl+A selects "hello", Ctrl+X empties the field, and Ctrl+Z
  // brings the word back. Ctrl+Q, pressed in the same field, must reach the quit callback exactly
  // once.
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(field->selectedText(), QStringLiteral("hello"));
  QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
  EXPECT_EQ(field->text(), QString());
  QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(field->text(), QStringLiteral("hello"));
  QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);

  // The titles and keys of the menu itself.
  QStringList entries;
  // Flattens the menus into lines such as "Undo Ctrl+Z", so the comparison fixes titles, keys and
  // order together. Each top-level action must have a menu, as its pointer is used unchecked.
  for (QAction* top : menu.menuBar()->actions()) {
    for (QAction* entry : top->menu()->actions()) {
      if (!entry->isSeparator()) entries << entry->text() + " " + entry->shortcut().toString();
    }
  }
  EXPECT_EQ(entries, (QStringList{"Quit KAVRI Ctrl+Q", "Undo Ctrl+Z", "Redo Ctrl+Shift+Z", "Cut Ctrl+X",
                                  "Copy Ctrl+C", "Paste Ctrl+V", "Select All Ctrl+A", "Close Ctrl+W"}));
}

TEST(MainMenu, CloseOnAnAlertPressesItsCancelButton) {
  // Not named again, but it has to exist while the key is pressed, as the test is about its Close
  // shortcut.
  MainMenu menu([] {});
  AlertDialog alert;
  alert.setMessageText(QStringLiteral("Delete KAVRI Drive?"));
  alert.addButton(QStringLiteral("Delete"));
  alert.addButton(QStringLiteral("Cancel"));
  alert.show();
  alert.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&alert));
  QTest::keyClick(&alert, Qt::Key_W, Qt::ControlModifier);
  // Cancel was added second, so this result tells it apart from Delete, the first button.
  EXPECT_EQ(alert.result(), AlertDialog::secondButton);
}

TEST(QuitSignals, EachTerminationSignalRequestsTheQuit) {
  int quits = 0;
  // Must be in place before the first raise(): the default action of all three signals is to end
  // the process, and the test run with it.
  QuitSignals signalHandlers([&] { ++quits; });
  int expected = 0;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ::raise(sig);
    ++expected;
    // Waits after each signal, so the count goes 1, 2, 3 and a missing quit is reported with the
    // signal that caused it.
    EXPECT_TRUE(test::processUntil([&] { return quits == expected; })) << sig;
  }
}

TEST(Brand, ColoursAndFontSizes) {
  EXPECT_EQ(BrandAppearance::accent().name(), QStringLiteral("#b4d92b"));
  EXPECT_EQ(BrandAppearance::onAccent().name(), QStringLiteral("#242424"));
  EXPECT_GT(AppFont::minimumSize(), 0);
  // The two note sizes are tied to the minimum rather than to a number, so the minimum can change
  // without touching this test.
  EXPECT_EQ(AppFont::noteSize(), AppFont::minimumSize());
  EXPECT_EQ(AppFont::alertNoteSize(), AppFont::minimumSize());
  EXPECT_EQ(AppFont::title().pixelSize(), 18);
  EXPECT_TRUE(AppFont::title().bold());
  EXPECT_EQ(AppFont::body().pixelSize(), 15);
  EXPECT_EQ(AppFont::callout().pixelSize(), 14);
  EXPECT_EQ(AppFont::note().pixelSize(), AppFont::noteSize());
  // fonts-inter is installed here: the semibold weights have a real face.
  EXPECT_EQ(AppFont::family(), QStringLiteral("Inter"));
}

TEST(GlobalHotKey, WithoutAnXServerThereIsNoShortcut) {
  // Needs a run with no X server to reach. create() then reports the lack of a shortcut as a null
  // pointer, which callers have to expect.
  EXPECT_EQ(GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [] {}), nullptr);
}

}  // namespace
}  // namespace kavri
