/*
 * Drives the welcome window as a user would and checks its layout, its login toggle and the
 * actions behind its buttons, then checks the geometry and the pixels of the panel drawing it
 * contains. The window tests share one piece of state, the autostart entry on disk, which the
 * fixture wipes before and after each of them. Each test opens its window through openWindow,
 * which ties the window's two actions to a Calls record, then compares the widgets, that record
 * and the file system.
 */
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/BrandAppearance.hpp"
#include "FenwardenApp/LaunchAtLogin.hpp"
#include "FenwardenApp/Wizards/MenuBarHint.hpp"
#include "FenwardenApp/Wizards/WelcomeView.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

// The widget's rectangle in the coordinates of `frame`, which must be one of its ancestors for
// mapTo to work.
QRect placeIn(QWidget* widget, QWidget* frame) { return QRect(widget->mapTo(frame, QPoint(0, 0)), widget->size()); }

// Every test starts without an autostart entry (the desktop session is the
// test binary's own scratch one).
class WelcomeViewTest : public testing::Test {
 protected:
  void SetUp() override { clearAutostart(); }
  void TearDown() override { clearAutostart(); }

  static fs::path autostartFolder() { return fs::path(LaunchAtLogin::entryPath().toStdString()).parent_path(); }
  // Removes the whole folder, not just the entry. It also removes a plain file of that name, which
  // the failed-change test may leave behind, and does nothing when the path does not exist.
  static void clearAutostart() { fs::remove_all(autostartFolder()); }
  static bool entryExists() { return fs::is_regular_file(LaunchAtLogin::entryPath().toStdString()); }

  struct Calls {
    int create = 0;
    int addExisting = 0;
    QWidget* window = nullptr;
    bool openDuringAction = false;
    // Notes whether the window was still visible when an action ran. The flag stays set once
    // raised, and `window` must be filled in before any action can run.
    void ran(int& counter) {
      ++counter;
      openDuringAction = openDuringAction || window->isVisible();
    }
  };

  // The actions hold `calls` by reference, so it must outlive the window; the tests declare it
  // first, which destroys it last.
  std::unique_ptr<WelcomeWindow> openWindow(Calls& calls) {
    auto window = std::make_unique<WelcomeWindow>(
        WelcomeWindow::Actions{[&calls] { calls.ran(calls.create); }, [&calls] { calls.ran(calls.addExisting); }});
    // Can only be set now: the actions are made before the window they ask about exists.
    calls.window = window.get();
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    return window;
  }
};

TEST_F(WelcomeViewTest, ShowsItsTextsAndButtons) {
  Calls calls;
  auto window = openWindow(calls);
  WelcomeView* view = window->view();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Welcome to KAVRI"));
  EXPECT_EQ(view->headingLabel()->text(), QStringLiteral("KAVRI is running in your system tray"));
  EXPECT_EQ(view->explanationLabel()->text(),
            QStringLiteral(u"KAVRI doesn\u2019t appear in the taskbar. Click KAVRI in the system tray to create and "
                           u"unlock your KAVRI Drive."));
  EXPECT_EQ(view->launchToggle()->text(), QStringLiteral("Open at login"));
  EXPECT_EQ(view->addExistingButton()->text(), QStringLiteral("Already have a KAVRI Drive"));
  EXPECT_EQ(view->closeButton()->text(), QStringLiteral("Got it"));
  EXPECT_EQ(view->createButton()->text(), QStringLiteral("Create the first KAVRI Drive"));
  EXPECT_FALSE(view->failureNote()->isVisible());

  EXPECT_EQ(window->width(), 700);
  EXPECT_EQ(view->headingLabel()->font(), AppFont::title());
  EXPECT_EQ(view->explanationLabel()->font(), AppFont::body());
  EXPECT_TRUE(view->explanationLabel()->wordWrap());
  EXPECT_EQ(view->palette().color(QPalette::Highlight), BrandAppearance::accent());

  // Column: drawing, header, text, toggle, buttons, 18 apart inside 24 of
  // padding; the buttons keep their full titles, the main one last.
  EXPECT_EQ(placeIn(view->menuBarHint(), view).topLeft(), QPoint(24, 24));
  // 652 wide, the width the panel tests below use too.
  EXPECT_EQ(view->menuBarHint()->width(), 700 - 48);
  const QRect add = placeIn(view->addExistingButton(), view);
  const QRect gotIt = placeIn(view->closeButton(), view);
  const QRect create = placeIn(view->createButton(), view);
  EXPECT_EQ(add.left(), 24);
  // QRect::right() is the last column inside the rectangle, hence the + 1 here and below. The gap
  // may grow beyond these 36 pixels, as the left button keeps to the left edge and the other two
  // to the right.
  EXPECT_GE(gotIt.left() - (add.right() + 1), 10 + 16 + 10);
  EXPECT_EQ(create.left(), gotIt.right() + 1 + 10);
  EXPECT_EQ(create.right() + 1, 700 - 24);
  for (QPushButton* b : {view->addExistingButton(), view->closeButton(), view->createButton()}) {
    // A button at its size hint is neither cut short nor stretched.
    EXPECT_EQ(b->size(), b->sizeHint()) << b->text().toStdString();
  }
  EXPECT_EQ(view->height(), create.bottom() + 1 + 24);

  const QImage shot = test::screenshot(window.get(), "welcome-window");
  // The image is measured in device pixels; dividing by the ratio gives the window's logical size.
  EXPECT_EQ(shot.size() / shot.devicePixelRatio(), window->size());
}

TEST_F(WelcomeViewTest, TheToggleStartsFromTheLoginItemAndShowingChangesNothing) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    ASSERT_TRUE(LaunchAtLogin::set(enabled));
    Calls calls;
    auto window = openWindow(calls);
    EXPECT_EQ(window->view()->launchToggle()->isChecked(), enabled);
    EXPECT_EQ(window->view()->launchAtLogin(), enabled);
    // Setting the toggle's first state must not count as a change by the user, or merely opening
    // the window would write or remove the entry.
    EXPECT_EQ(entryExists(), enabled);
  }
}

TEST_F(WelcomeViewTest, TheToggleWritesAndRemovesTheAutostartEntry) {
  Calls calls;
  auto window = openWindow(calls);
  QCheckBox* toggle = window->view()->launchToggle();
  ASSERT_FALSE(toggle->isChecked());

  // Aims near the left end, where the box is: a check box ignores clicks beyond its box and text,
  // and the widget may be wider than both.
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(entryExists());
  EXPECT_TRUE(LaunchAtLogin::isEnabled());
  QFile entry(LaunchAtLogin::entryPath());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(entry.readAll().contains("Exec="));
  EXPECT_FALSE(window->view()->launchToggleFailed());

  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(entryExists());
  EXPECT_FALSE(window->view()->failureNote()->isVisible());
}

TEST_F(WelcomeViewTest, TurningOnWhenAlreadyEnabledElsewhereSucceedsQuietly) {
  Calls calls;
  auto window = openWindow(calls);
  ASSERT_TRUE(LaunchAtLogin::set(true));  // changed elsewhere while the window is open
  // The toggle still shows the state from when the window opened, so this is a real change for it,
  // made while the entry already exists.
  window->view()->launchToggle()->setChecked(true);
  EXPECT_TRUE(entryExists());
  EXPECT_FALSE(window->view()->launchToggleFailed());
  EXPECT_FALSE(window->view()->failureNote()->isVisible());
}

// Blocks the write, checks the revert, the note and the window's growth, then clears the way and
// checks that a success undoes all of it.
TEST_F(WelcomeViewTest, AFailedChangeRevertsTheToggleOnceAndShowsTheNote) {
  Calls calls;
  auto window = openWindow(calls);
  WelcomeView* view = window->view();
  // A plain file where the autostart folder belongs: the entry cannot be
  // written, even by root.
  fs::create_directories(autostartFolder().parent_path());
  { std::ofstream(autostartFolder()) << "in the way"; }

  int toggles = 0;
  QObject::connect(view->launchToggle(), &QCheckBox::toggled, [&] { ++toggles; });
  view->launchToggle()->click();
  // The click itself counts 1. A revert that emitted toggled would make it 2 and could start
  // another change from inside the first.
  EXPECT_EQ(toggles, 1);  // the revert fires nothing
  EXPECT_FALSE(view->launchToggle()->isChecked());
  EXPECT_TRUE(view->launchToggleFailed());
  EXPECT_TRUE(view->failureNote()->isVisible());
  EXPECT_EQ(view->failureNote()->text(),
            QStringLiteral(u"Couldn\u2019t change this setting. KAVRI couldn\u2019t write its entry in "
                           u"~/.config/autostart."));
  EXPECT_EQ(view->failureNote()->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_EQ(view->failureNote()->font(), AppFont::note());
  // The failed attempt must leave the file in its way untouched.
  EXPECT_TRUE(fs::is_regular_file(autostartFolder()));
  // The window grows by the note, so nothing else is squeezed.
  const int withNote = WizardStyle::fittingSize(view).height();
  // The window has its new height at once, while the view inside may follow only when the event
  // loop handles the layout, so the next check waits.
  EXPECT_EQ(window->height(), withNote);
  EXPECT_TRUE(test::processUntil([&] { return view->height() == window->height(); }));
  EXPECT_EQ(view->menuBarHint()->height(), MenuBarHint::preferredHeight());
  test::screenshot(window.get(), "welcome-window-failed-toggle");

  // The next change that succeeds hides the note.
  fs::remove(autostartFolder());
  // The folder is now missing altogether, so this change has to create it before it can write the
  // entry.
  view->launchToggle()->click();
  EXPECT_TRUE(view->launchToggle()->isChecked());
  EXPECT_TRUE(entryExists());
  EXPECT_FALSE(view->launchToggleFailed());
  EXPECT_FALSE(view->failureNote()->isVisible());
  // Hiding the note must also give back the height it took.
  EXPECT_LT(window->height(), withNote);
}

TEST_F(WelcomeViewTest, EachButtonClosesTheWindowThenRunsItsAction) {
  struct Case {
    const char* how;
    std::function<void(WelcomeWindow&)> act;
    int create;
    int addExisting;
  };
  // Return does the same as the create button. "Got it" and closing the window run neither action,
  // so both counts stay 0.
  const std::vector<Case> cases = {
      {"Return", [](WelcomeWindow& w) { QTest::keyClick(&w, Qt::Key_Return); }, 1, 0},
      {"create", [](WelcomeWindow& w) { w.view()->createButton()->click(); }, 1, 0},
      {"already have one", [](WelcomeWindow& w) { w.view()->addExistingButton()->click(); }, 0, 1},
      {"Got it", [](WelcomeWindow& w) { w.view()->closeButton()->click(); }, 0, 0},
      {"close button", [](WelcomeWindow& w) { w.close(); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    Calls calls;
    auto window = openWindow(calls);
    // The window must survive its own closing: the unique_ptr owns it, and its visibility is read
    // next.
    c.act(*window);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(calls.create, c.create);
    EXPECT_EQ(calls.addExisting, c.addExisting);
    EXPECT_FALSE(calls.openDuringAction);
    // Whichever way the window closes, the login entry stays absent unless the toggle was used.
    EXPECT_FALSE(entryExists());
  }
}

// The places are computed from the width alone, so no widget is needed. At width 200 the lock is
// 25 wide and ends at 188, so it starts at 163 and the arrow's centre is at 175.5.
TEST(MenuBarHint, TheArrowStandsUnderTheLockAtTheStripsEnd) {
  for (const int width : {200, 400, 652, 1000}) {
    SCOPED_TRACE(width);
    const QRect strip = MenuBarHint::stripRect(width);
    const QRect lock = MenuBarHint::lockItemRect(width);
    const QRectF arrow = MenuBarHint::arrowRect(width);
    EXPECT_EQ(strip.width(), width);
    EXPECT_EQ(strip.height(), 13 + 2 * 3 + 2 * 7);
    EXPECT_EQ(lock.right() + 1, width - 12);
    EXPECT_EQ(lock.size(), QSize(13 + 12, 13 + 6));
    // Converted to QRectF first, because QRect::center() rounds to whole pixels and would lose the
    // half.
    EXPECT_DOUBLE_EQ(arrow.center().x(), QRectF(lock).center().x());
    EXPECT_DOUBLE_EQ(arrow.top(), strip.bottom() + 1 + 6);
    // The arrow is the lowest part, and the height it sets is the same for every width.
    EXPECT_DOUBLE_EQ(MenuBarHint::preferredHeight(), arrow.bottom());
  }
}

// A Linux panel from end to end: its start (the applications menu) is
// drawn at the strip's left edge, as no other system's top bar has it, and
// the tray ends in the lock.
TEST(MenuBarHint, DrawsALinuxPanelFromItsStartToTheLock) {
  for (const char* picture : {":/pictures/panel-start.svg", ":/pictures/panel-tray.svg"})
    EXPECT_TRUE(QFile::exists(QString::fromLatin1(picture))) << picture;
  QWidget frame;
  frame.setFixedWidth(700);
  MenuBarHint hint(&frame);
  // Placed by hand, as the frame has no layout, at the position and width the welcome window gives
  // it.
  hint.setGeometry(24, 24, 652, MenuBarHint::preferredHeight());
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  EXPECT_LE(hint.sizeHint().width(), 652) << "the whole panel fits the welcome window";
  const QImage image = test::screenshot(&hint, "welcome-panel");
  ASSERT_FALSE(image.isNull());
  const QRect strip = MenuBarHint::stripRect(hint.width());
  // Sampled near the top of the strip at mid-width, a spot that must stay free of drawing, since
  // the counts below compare against this colour.
  const QColor background = image.pixelColor(strip.center().x(), 2);
  // Counts the pixels that differ at all from the background, blended edges included. Widget
  // coordinates index the image directly, which holds at a pixel ratio of 1.
  const auto drawnIn = [&](QRect area) {
    int drawn = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) drawn += image.pixelColor(x, y) != background ? 1 : 0;
    return drawn;
  };
  const int middle = strip.center().y();
  // More than 40 of the 16 x 14 = 224 pixels: enough to show that something is drawn, without
  // fixing its exact look.
  EXPECT_GT(drawnIn(QRect(12, middle - 7, 16, 14)), 40) << "the applications menu at the panel's start";
  EXPECT_GT(drawnIn(QRect(12 + 24, middle - 7, 50, 14)), 100) << "a window button";
  EXPECT_GT(drawnIn(MenuBarHint::lockItemRect(hint.width())), 40) << "the lock at the tray's end";
}

}  // namespace
}  // namespace kavri
