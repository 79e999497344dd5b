// The status menu's header view, drawn offscreen: its dot, its one line of
// detail, and where the menu uses it.
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include "FenwardenApp/BrandAppearance.hpp"
#include "FenwardenApp/MenuHeaderView.hpp"
#include "FenwardenApp/StatusMenuController.hpp"
#include "FenwardenApp/Wizards/SymbolImage.hpp"
#include "AppTestSupport.hpp"

using namespace kavri;

namespace {

// Compares channel by channel with the bounds included: at the default tolerance a red of 100
// matches 108 but not 109. Alpha is left out, so a caller to whom transparency matters has to
// check it separately.
bool near(QColor a, QColor b, int tolerance = 8) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// What the dot looks like as drawn: whether any pixel of the line is the
// accent colour, and whether anything at all was drawn in the dot's place.
struct DrawnDot {
  bool accent = false;
  bool inked = false;
};

DrawnDot drawnDot(const MenuHeaderView& view) {
  const QImage image = view.detailLine()->grab().toImage();
  // The top right corner stands for the bare background. This holds only while the detail text is
  // too short to reach the end of the line, as it is with the details used here.
  const QColor background = image.pixelColor(image.width() - 1, 0);
  DrawnDot dot;
  // The dot run is a few pixels wide at the start of the line.
  for (int x = 0; x < std::min(10, image.width()); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      const QColor pixel = image.pixelColor(x, y);
      if (near(pixel, BrandAppearance::accent())) dot.accent = true;
      // A much tighter tolerance than for the accent: the dot of a drive that is not mounted is a
      // faint tint, and at 8 per channel it could pass for background.
      if (!near(pixel, background, 2)) dot.inked = true;
    }
  }
  return dot;
}

// Names the Active group outright, so the answer stays the same after the view is disabled and can
// serve as the reference for the Disabled colour.
QColor label(const QWidget& view) { return view.palette().color(QPalette::Active, QPalette::WindowText); }

TEST(MenuHeaderView, DotTellsWhetherTheDriveIsMountedAndTheDetailKeepsTheLabelColour) {
  struct Case {
    bool mounted;
    const char* detail;
  };
  // Both states are crossed with an empty detail, since a dot that depended on the text would pass
  // with the two worded cases alone.
  for (const Case c : {Case{true, "Unlocked"}, Case{false, "Locked"}, Case{true, ""}, Case{false, ""}}) {
    SCOPED_TRACE(std::string(c.mounted ? "mounted " : "not mounted ") + "\"" + c.detail + "\"");
    MenuHeaderView view(QStringLiteral("KAVRI"), c.mounted, QString::fromUtf8(c.detail));
    QColor tertiary = label(view);
    // The dot of an unmounted drive is the label colour at 26 percent opacity. QColor's equality
    // includes alpha, so the view has to use the same fraction, not merely a similar shade.
    tertiary.setAlphaF(0.26);
    EXPECT_EQ(view.dotColour(), c.mounted ? BrandAppearance::accent() : tertiary);
    EXPECT_EQ(view.detailColour(), label(view));
    const DrawnDot dot = drawnDot(view);
    EXPECT_EQ(dot.accent, c.mounted);
    EXPECT_TRUE(dot.inked) << "the dot is drawn even without a detail";
    EXPECT_EQ(view.shownDetail(), QString::fromUtf8(c.detail));
  }
}

// Whether a drawing shows the tile pixel for pixel, give or take
// anti-aliasing; the tile's see-through corners show the view behind it.
bool showsTile(QImage drawn, QImage tile) {
  drawn = drawn.convertToFormat(QImage::Format_ARGB32);
  tile = tile.convertToFormat(QImage::Format_ARGB32);
  // Sizes are compared in real pixels before any pixel is read, which also keeps the loops below
  // inside both images.
  if (drawn.size() != tile.size()) return false;
  for (int y = 0; y < tile.height(); ++y) {
    for (int x = 0; x < tile.width(); ++x) {
      const QColor want = tile.pixelColor(x, y);
      // Only fully opaque tile pixels count, and a single one that is off by more than 16 in a
      // channel decides against the tile. The wider tolerance is for edges that are blended
      // slightly differently when the view is drawn.
      if (want.alpha() == 255 && !near(drawn.pixelColor(x, y), want, 16)) return false;
    }
  }
  return true;
}

TEST(MenuHeaderView, ThePadlockIsOpenWhileTheDriveIsMountedAndClosedOtherwise) {
  const QImage open = SymbolImage::accentTile(QStringLiteral("lock.open.fill"), 36, 18, 8).toImage();
  const QImage closed = SymbolImage::accentTile(QStringLiteral("lock.fill"), 36, 18, 8).toImage();
  // The two tiles must differ by more than showsTile forgives. Otherwise each drawing would match
  // both, and the checks below could not tell an open padlock from a closed one.
  ASSERT_FALSE(showsTile(open, closed));
  struct Case {
    bool mounted;
    const char* detail;
  };
  // The padlock follows the mounted flag and not the wording: a removed key still shows it open,
  // because the drive is mounted until the lock has succeeded.
  for (const Case c : {Case{true, "Unlocked"}, Case{true, "Key removed — locking soon…"}, Case{false, "Locked"},
                       Case{false, "Disk in use — still trying to lock…"}}) {
    SCOPED_TRACE(c.detail);
    MenuHeaderView view(QStringLiteral("KAVRI"), c.mounted, QString::fromUtf8(c.detail));
    const QImage drawn = view.iconView()->grab().toImage();
    EXPECT_EQ(showsTile(drawn, open), c.mounted);
    EXPECT_EQ(showsTile(drawn, closed), !c.mounted);
    test::screenshot(&view, c.mounted ? "menu-header-unlocked" : "menu-header-locked");
  }
}

TEST(MenuHeaderView, LongDetailStaysOnOneLineCutWithAnEllipsis) {
  const QString detail =
      QStringLiteral("Disk in use — still trying to lock… Disk in use — still trying to lock… and more");
  MenuHeaderView view(QStringLiteral("KAVRI"), false, detail);
  const QString shown = view.shownDetail();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LT(shown.size(), detail.size());
  // Without its last character, the ellipsis, the shown text must be an exact beginning of the
  // detail, so the cut is at the end and not in the middle.
  EXPECT_TRUE(detail.startsWith(shown.left(shown.size() - 1)));
  // One line: no taller than a line of the detail's font, and inside the view.
  const QWidget* line = view.detailLine();
  EXPECT_LT(line->height(), 2 * QFontMetrics(view.titleLabel()->font()).height());
  EXPECT_LE(line->geometry().right(), view.width() - MenuHeaderView::margin);

  MenuHeaderView shortView(QStringLiteral("KAVRI"), true, QStringLiteral("Unlocked"));
  EXPECT_EQ(shortView.shownDetail(), QStringLiteral("Unlocked"));
}

TEST(MenuHeaderView, LayoutOfIconTitleAndLine) {
  MenuHeaderView view(QStringLiteral("KAVRI"), true, QStringLiteral("Unlocked"));
  EXPECT_EQ(view.size(), QSize(300, 58));
  const QRect icon = view.iconView()->geometry();
  EXPECT_EQ(icon.size(), QSize(36, 36));
  EXPECT_EQ(icon.left(), 14);
  // QRect's centre is rounded down to whole pixels, so both sides are rounded alike: an icon 36
  // high in a view 58 high starts at 11 and ends at 46, and both centres come to 28.
  EXPECT_EQ(icon.center().y(), QRect(0, 0, 300, 58).center().y());
  EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("KAVRI"));
  EXPECT_EQ(view.titleLabel()->font().pixelSize(), 15);
  EXPECT_EQ(view.titleLabel()->font().weight(), QFont::DemiBold);
  // QRect's right() is the last pixel inside, hence the extra 1 before the gap of 10. With the
  // icon at 14 and 36 wide, right() is 49 and the text starts at 60.
  EXPECT_EQ(view.titleLabel()->geometry().left(), icon.right() + 1 + 10);
  EXPECT_EQ(view.detailLine()->geometry().left(), icon.right() + 1 + 10);
  // Again one step past the last pixel inside, then a gap of a single pixel between title and
  // detail.
  EXPECT_EQ(view.detailLine()->geometry().top(), view.titleLabel()->geometry().bottom() + 1 + 1);
  // Disabled in the menu, still drawn in the label colour.
  view.setEnabled(false);
  EXPECT_EQ(view.titleLabel()->palette().color(QPalette::Disabled, QPalette::WindowText), label(view));
}

std::vector<MenuEntry> headerMenu() {
  MenuEntry header;
  header.kind = MenuEntry::Kind::header;
  header.title = "KAVRI";
  header.detail = "Unlocked";
  header.mounted = true;
  MenuEntry lock;
  lock.kind = MenuEntry::Kind::action;
  lock.title = "Lock KAVRI Drive";
  lock.enabled = true;
  return {header, lock};
}

TEST(MenuHeaderView, MenuDrawnHereCarriesTheViewAndAnExportedMenuOneLine) {
  for (const bool widgetHeader : {true, false}) {
    SCOPED_TRACE(widgetHeader ? "drawn here" : "exported");
    QMenu menu;
    StatusMenuController::render(menu, headerMenu(), [](const MenuEntry&) {}, widgetHeader);
    // popup() returns at once, where exec() would block the test until the menu closed. It lays
    // the menu out, so the picture shows it at its real size.
    menu.popup(QPoint(0, 0));
    test::screenshot(&menu, widgetHeader ? "status-menu-header-view" : "status-menu-header-line");
    menu.hide();
    ASSERT_EQ(menu.actions().size(), 2);
    QAction* first = menu.actions()[0];
    // Both forms must carry title and detail in the action's own text, which is all the header has
    // when no widget is attached.
    EXPECT_EQ(first->text(), QStringLiteral("KAVRI — Unlocked"));
    EXPECT_FALSE(first->isEnabled());
    auto* widgetAction = qobject_cast<QWidgetAction*>(first);
    EXPECT_EQ(widgetAction != nullptr, widgetHeader);
    if (widgetAction) {
      auto* view = dynamic_cast<MenuHeaderView*>(widgetAction->defaultWidget());
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("KAVRI"));
      EXPECT_EQ(view->shownDetail(), QStringLiteral("Unlocked"));
      EXPECT_EQ(view->dotColour(), BrandAppearance::accent());
    }
    EXPECT_EQ(menu.actions()[1]->text(), QStringLiteral("Lock KAVRI Drive"));
  }
}

}  // namespace
