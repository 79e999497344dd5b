// Every page of every wizard, drawn by a real X server (the private Xvfb, a
// 1280x720 screen) rather than offscreen: each is shown as its own window,
// photographed into the build folder's screenshots, checked for its title
// and the text of its main (default) button, and found whole on the screen
// however tall its step grew.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.hpp"
#include "FenwardenApp/MenuWindow.hpp"
#include "FenwardenApp/MenuWindows.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"
#include "FenwardenApp/Wizards/AddKeyView.hpp"
#include "FenwardenApp/Wizards/CreateVaultView.hpp"
#include "FenwardenApp/Wizards/RemoveKeyView.hpp"
#include "FenwardenApp/Wizards/SetDecoyPasswordView.hpp"
#include "FenwardenApp/Wizards/WelcomeView.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// The page's title and its default button's text (none on a working page).
struct Page {
  QString title;
  std::optional<QString> mainButton;
};

// Looks through the step's whole tree for a button that is both default and visible. isVisible()
// is false until the window is shown, so photograph has to run before this; otherwise a page with
// a button would look like a working page.
Page pageOf(WizardScaffold* step) {
  Page page{step->titleLabel()->text(), std::nullopt};
  for (auto* button : step->findChildren<QPushButton*>()) {
    if (button->isDefault() && button->isVisible()) page.mainButton = button->text();
  }
  return page;
}

// Gives the tests a registry with one vault, "Work", stored in a scratch folder, and helpers that
// show a window and check it. The usual order is to set the phase, photograph, then expectPage,
// because the window must be visible for its default button to be found.
class WizardScreenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "these pictures are taken on the X server";
    // The on-screen checks and the tall-step test depend on this size, so another screen stops the
    // test at once. A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 720));
    folder = test::scratchFolder("wizard-shots");
    settings = std::make_shared<SettingsStore>(folder / "settings.json");
    registry = test::appRegistry(settings);

    // The vault folder must exist before the header is written into it.
    const VaultLayout layout(folder / "Work.kavri");
    fs::create_directories(layout.root);
    Header header;
    header.vaultID = "a1";
    header.label = "Work";
    header.createdAt = "2024-01-01T00:00:00Z";
    header.policy.requirePIN = true;
    // Two keys and a recovery phrase, so the vault still has other ways to unlock when a page
    // offers to remove or add a key.
    header.unlockers = {
        Unlocker{.id = "k-first", .type = UnlockerType::fido2HmacSecret, .label = "First key",
                 .createdAt = "2024-01-01T00:00:00Z"},
        Unlocker{.id = "k-backup", .type = UnlockerType::fido2HmacSecret, .label = "Backup",
                 .createdAt = "2024-03-05T10:00:00Z"},
        Unlocker{.id = "u-recovery", .type = UnlockerType::recoveryPhrase}};
    HeaderStore::write(header, layout);
    // The item is built from the same layout and header that were just written, so the registry
    // and the disk agree.
    work = registry->makeItem(layout, header);
    registry->addItem(work);
  }

  void TearDown() override {
    // Lets queued events run while the folder still exists.
    QApplication::processEvents();
    fs::remove_all(folder);
  }

  // Shows the window on the X server, waits until it is drawn, finds it
  // whole on the screen and saves it.
  void photograph(QWidget& window, const std::string& name) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window)) << name;
    // Moves and resizes that were queued while showing are handled here, before the geometry is
    // read.
    QApplication::processEvents();
    expectOnScreen(window, name);
    EXPECT_FALSE(test::screenshot(&window, "wizard-" + name).isNull()) << name;
  }

  static void expectOnScreen(QWidget& window, const std::string& name) {
    // availableGeometry leaves out space reserved by panels, and frameGeometry includes the title
    // bar and borders. A window whose content fits can therefore still fail through its title bar.
    // Touching the edges is allowed: a frame exactly as large as the area is contained in it.
    const QRect available = window.screen()->availableGeometry();
    const QRect frame = window.frameGeometry();
    EXPECT_TRUE(available.contains(frame))
        << name << ": the window at " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
        << frame.height() << " leaves the screen's " << available.width() << "x" << available.height();
  }

  // An empty `mainButton` is a check too: it demands that no visible button is the default, as on
  // a working page where Return should do nothing. The null test comes first because pageOf reads
  // the step straight away.
  void expectPage(WizardScaffold* step, const QString& title, std::optional<QString> mainButton,
                  const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_NE(step, nullptr);
    const Page page = pageOf(step);
    EXPECT_EQ(page.title, title);
    EXPECT_EQ(page.mainButton, mainButton);
  }

  fs::path folder;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<VaultRegistry> registry;
  VaultItemPtr work;
};

TEST_F(WizardScreenshots, CreateDrive) {
  using Phase = CreateVaultView::Phase;
  struct Case {
    Phase phase;
    std::string name;
    QString title;
    std::optional<QString> button;
  };
  const std::vector<Case> cases = {
      {Phase::form, "create-form", CreateVaultView::formTitle, "Create"},
      {Phase::checking, "create-checking", CreateVaultView::checkingTitle, std::nullopt},
      {Phase::choosePIN, "create-choose-pin", CreateVaultView::choosePINTitle, "Use PIN"},
      {Phase::setPIN, "create-set-pin", CreateVaultView::setPINTitle, "Set PIN"},
      {Phase::settingPIN, "create-setting-pin", CreateVaultView::setPINTitle, std::nullopt},
      {Phase::working, "create-working", CreateVaultView::workingTitle, std::nullopt},
      {Phase::recovery, "create-recovery", CreateVaultView::recoveryTitle, "Finish"},
  };
  std::vector<std::string> words;
  for (int i = 1; i <= 24; ++i) words.push_back("word" + std::to_string(i));
  // One view goes through the phases in turn, so each picture also shows that the previous step
  // was properly replaced. step() is asked for again in every round for the same reason.
  CreateVaultView view(registry, [] {}, [] { return true; });
  for (const auto& c : cases) {
    view.showPhaseForPreview(c.phase, words);
    photograph(view, c.name);
    expectPage(view.step(), c.title, c.button, c.name);
    test::expectButtonsReachable(view, c.name);
  }
}

// In the application the wizard lives in the status menu's kept window,
// centred for its short first step: its tallest step (the recovery phrase)
// still fits the screen, scrolling where it must, and its buttons can be
// reached.
TEST_F(WizardScreenshots, TheCreateWindowStaysOnScreenAsItsStepsGrow) {
  std::vector<std::string> words;
  for (int i = 1; i <= 24; ++i) words.push_back("word" + std::to_string(i));
  MenuWindow window(MenuWindows::createTitle);
  auto* view = new CreateVaultView(registry, [] {}, [] { return true; });
  window.setContent(view);
  // Centred once, for the short form. The window is not centred again below, so growing has to
  // keep it on the screen by itself.
  window.centre();
  photograph(window, "create-window-form");
  // Read after the window is shown, when its height is the real one for the form.
  const int firstHeight = window.height();
  for (auto phase : {CreateVaultView::Phase::choosePIN, CreateVaultView::Phase::recovery}) {
    view->showPhaseForPreview(phase, words);
    QApplication::processEvents();
    expectOnScreen(window, "create-window");
    test::expectButtonsReachable(window, "create-window");
  }
  // Shows that the window did grow between the two steps; without that, the on-screen checks would
  // prove little.
  EXPECT_GT(window.height(), firstHeight);
  photograph(window, "create-window-recovery");
}

// A step taller than the screen (large text, a small screen): the window
// takes the screen's height and the step scrolls, its button in reach.
TEST_F(WizardScreenshots, AStepTallerThanTheScreenScrollsInAWindowThatFits) {
  MenuWindow window(MenuWindows::createTitle);
  auto* step = new QWidget;
  step->setFixedSize(550, 222);
  // The step has no layout, so the button stays where it is put: at the top left first, then near
  // the bottom once the step is tall.
  auto* next = new QPushButton(QStringLiteral("Continue"), step);
  window.setContent(step);
  window.centre();
  photograph(window, "tall-step-first");
  // 1100 is more than the 720 of the screen, so at least 380 pixels of the step have to be reached
  // by scrolling. The button moves to y 1060, deep in that hidden part.
  step->setFixedSize(550, 1100);
  next->move(440, 1060);
  // The window reacts to the new size through the event loop, so its geometry is not read before
  // this.
  QApplication::processEvents();
  expectOnScreen(window, "tall-step");
  EXPECT_LT(window.height(), 1100);
  test::expectButtonsReachable(window, "tall-step");
  photograph(window, "tall-step");
}

TEST_F(WizardScreenshots, AddBackupKey) {
  using Phase = AddKeyView::Phase;
  struct Case {
    Phase phase;
    std::string name;
    QString title;
    std::optional<QString> button;
  };
  // Title and button belong together per phase: the touch, checking and setting phases have no
  // main button, and the two PIN phases share one title.
  const std::vector<Case> cases = {
      {Phase::intro, "add-key-intro", AddKeyView::title, "Continue"},
      {Phase::workingCurrent, "add-key-touch-current", AddKeyView::title, std::nullopt},
      {Phase::insertBackup, "add-key-insert-backup", AddKeyView::title, "Continue"},
      {Phase::checkingBackup, "add-key-checking-backup", AddKeyView::title, std::nullopt},
      {Phase::setBackupPIN, "add-key-set-pin", AddKeyView::pinTitle, "Set PIN"},
      {Phase::settingBackupPIN, "add-key-setting-pin", AddKeyView::pinTitle, std::nullopt},
      {Phase::workingBackup, "add-key-touch-backup", AddKeyView::title, std::nullopt},
      {Phase::done, "add-key-done", AddKeyView::doneTitle, "Done"},
      {Phase::failed, "add-key-failed", AddKeyView::failedTitle, "OK"},
  };
  // Only the registry is filled in, which is enough because the phases are drawn directly and no
  // key is asked for.
  AddKeyView::Services services;
  services.registry = registry;
  AddKeyView view(work, [] {}, std::move(services));
  for (const auto& c : cases) {
    // The message goes to every phase, so one call serves the whole table, the failed page
    // included.
    view.drawPhaseForPreview(c.phase, QStringLiteral("This key is already registered to this KAVRI Drive."));
    photograph(view, c.name);
    expectPage(view.step(), c.title, c.button, c.name);
    test::expectButtonsReachable(view, c.name);
  }
}

TEST_F(WizardScreenshots, DecoyPassword) {
  using Mode = SetDecoyPasswordView::Mode;
  using Phase = SetDecoyPasswordView::Phase;
  struct Case {
    Mode mode;
    Phase phase;
    std::string name;
    QString title;
    std::optional<QString> button;
  };
  // The same four phases in both modes. The form and working pages share a title within a mode,
  // and the failed title is asked of the view for that mode.
  const std::vector<Case> cases = {
      {Mode::create, Phase::form, "decoy-create-form", "Set decoy password", "Save"},
      {Mode::create, Phase::working, "decoy-create-working", "Set decoy password", std::nullopt},
      {Mode::create, Phase::done, "decoy-create-done", "Decoy drive ready", "Done"},
      {Mode::create, Phase::failed, "decoy-create-failed", SetDecoyPasswordView::failedTitle(Mode::create), "OK"},
      {Mode::change, Phase::form, "decoy-change-form", "Change decoy password", "Save"},
      {Mode::change, Phase::working, "decoy-change-working", "Change decoy password", std::nullopt},
      {Mode::change, Phase::done, "decoy-change-done", "Decoy password changed", "Done"},
      {Mode::change, Phase::failed, "decoy-change-failed", SetDecoyPasswordView::failedTitle(Mode::change), "OK"},
  };
  for (const auto& c : cases) {
    // The mode is fixed when the view is built, so each row gets a new view, unlike the tests that
    // keep one view for their whole table.
    SetDecoyPasswordView view(work, c.mode, [] {});
    view.showPhase(c.phase, QStringLiteral("Unlock your KAVRI Drive with your PIN once, then try again."));
    photograph(view, c.name);
    expectPage(view.step(), c.title, c.button, c.name);
    test::expectButtonsReachable(view, c.name);
  }
}

TEST_F(WizardScreenshots, RemoveKeyAndWelcome) {
  RemoveKeyView::Services services;
  // Answers at once and on the same thread. A null exception_ptr holds no exception, so the view
  // is told that the removal succeeded.
  services.revokeKey = [](const std::string&, std::function<void(std::exception_ptr)> done) { done(nullptr); };
  RemoveKeyView remove(work->layout, [] {}, std::move(services));
  photograph(remove, "remove-key");
  ASSERT_NE(remove.step(), nullptr);
  EXPECT_FALSE(remove.step()->titleLabel()->text().isEmpty());
  EXPECT_EQ(pageOf(remove.step()).mainButton, QStringLiteral("Close"));

  WelcomeView welcome([] {}, [] {}, [] {});
  // Set before the window is shown, so the last check is that showing keeps this button as the
  // default.
  welcome.createButton()->setDefault(true);
  photograph(welcome, "welcome");
  EXPECT_EQ(welcome.createButton()->text(), WelcomeView::createTitle);
  EXPECT_TRUE(welcome.createButton()->isDefault());
}

}  // namespace
}  // namespace kavri
