/*
 * Checks the wizard widgets by building them, laying them out and comparing positions, fonts,
 * colours and key handling with fixed numbers. makeSample builds a WizardScaffold, sizes it with
 * WizardStyle::fittingSize and shows it; the tests then measure its parts through placeIn or read
 * painted pixels through withoutBackground. Scaffold positions are read after the frame has been
 * resized, shown and exposed, since the layout has to have run. ScreenFit::keepInside,
 * ScreenFit::room and StepDots::layout are checked as plain calculations with no widget. The last
 * test hands a sample to a WizardWindow and sends it key presses.
 */
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/BrandAppearance.hpp"
#include "FenwardenApp/ScreenFit.hpp"
#include "FenwardenApp/Wizards/StepDots.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardSpinner.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"
#include "FenwardenApp/Wizards/WizardWindow.hpp"

namespace kavri {
namespace {

// Where `widget` sits inside `frame`, in the frame's coordinates.
QRect placeIn(QWidget* widget, QWidget* frame) {
  // mapTo needs `frame` to be an ancestor of `widget`, so this works for parts nested at some
  // depth inside the scaffold but not for unrelated widgets.
  return QRect(widget->mapTo(frame, QPoint(0, 0)), widget->size());
}

// What the widget itself draws, on a transparent ground.
QImage withoutBackground(QWidget* widget) {
  // The image has one pixel per logical unit, because its size comes from the widget and its
  // device pixel ratio stays 1.
  QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // DrawChildren without DrawWindowBackground leaves unpainted places at alpha 0, so a test can
  // tell drawn pixels from bare ones.
  widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Plain pointers into one widget tree. Most tests put `frame` in a unique_ptr, which takes the
// other three with it; `cancel` and `next` are null when the sample was made without buttons.
struct Sample {
  WizardScaffold* frame;
  QLabel* body;
  QPushButton* cancel;
  QPushButton* next;
};

// Builds the standard step that the tests measure. The optional values go to the scaffold
// unchanged, so a test can leave out the step, the total or the subtitle one at a time.
Sample makeSample(std::optional<int> step, std::optional<int> total, std::optional<QString> subtitle,
                  bool withButtons = true) {
  auto* body = kavriBodyText(new QLabel(QStringLiteral("Insert the key you want to add and touch it.")));
  std::vector<QWidget*> footer;
  QPushButton* cancel = nullptr;
  QPushButton* next = nullptr;
  if (withButtons) {
    cancel = kavriSecondaryAction(new QPushButton(QStringLiteral("Cancel")));
    next = kavriPrimaryAction(new QPushButton(QStringLiteral("Continue")));
    footer = {cancel, next};
  }
  auto* frame = new WizardScaffold(QStringLiteral("key.fill"), QStringLiteral("Add a backup key"), std::move(subtitle),
                                   step, total, body, footer);
  // The size has to be set before the frame is shown, so that the positions read later belong to
  // the fitted size and not to a default one.
  frame->resize(WizardStyle::fittingSize(frame));
  frame->show();
  // EXPECT is used because a googletest ASSERT can only stand in a function that returns void, and
  // this one returns the sample.
  EXPECT_TRUE(QTest::qWaitForWindowExposed(frame));
  return {frame, body, cancel, next};
}

TEST(ScreenFit, AWindowGoesBackOntoTheFreeAreaByTheLeastThatDoesIt) {
  const QRect area(0, 30, 1280, 690);  // a 1280x720 screen under a 30-pixel panel
  struct Case {
    QRect frame;
    QPoint place;
  };
  // The area ends at x 1280 and y 30 + 690 = 720. The first frame would end at 249 + 602 = 851, so
  // its top becomes 720 - 602 = 118 while x stays 365. The third would end at 1450, so its left
  // becomes 1280 - 550 = 730. A frame of height 900 cannot fit in 690, and then the top edge wins.
  const std::vector<Case> cases = {
      {{365, 249, 550, 602}, {365, 118}},   // grew down past the bottom: moved up
      {{365, 100, 550, 400}, {365, 100}},   // inside: stays
      {{900, 100, 550, 400}, {730, 100}},   // past the right edge
      {{-40, 10, 550, 400}, {0, 30}},       // under the panel and off the left edge
      {{365, 249, 550, 900}, {365, 30}},    // taller than the area: its title bar stays on it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenFit::keepInside(c.frame, area), c.place) << c.frame.y() << "+" << c.frame.height();
  }
  // The margins stand for the window's own frame, here 40 pixels at the top: 690 - 40 = 650 is
  // left for the content.
  EXPECT_EQ(ScreenFit::room(area, QMargins(0, 40, 0, 0)), QSize(1280, 650));
  // 30 - 40 would be negative, so the height stops at 0.
  EXPECT_EQ(ScreenFit::room(QRect(0, 0, 100, 30), QMargins(0, 40, 0, 0)), QSize(100, 0));
}

TEST(StepDots, LaysOutOneCapsulePerStep) {
  struct Case {
    int current;
    int total;
    std::vector<StepDots::Dot> dots;
  };
  // A dot is 7 wide, the current one 22, with a gap of 6 between them. For step 2 of 3 the second
  // starts at 0 + 7 + 6 = 13 and the third at 13 + 22 + 6 = 41. The current step counts as done,
  // so `done` is true up to and including it.
  const std::vector<Case> cases = {
      {2, 3, {{0, 7, true}, {13, 22, true}, {41, 7, false}}},
      {3, 3, {{0, 7, true}, {13, 7, true}, {26, 22, true}}},
      {1, 1, {{0, 22, true}}},
      {1, 4, {{0, 22, true}, {28, 7, false}, {41, 7, false}, {54, 7, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " of " << c.total);
    const auto dots = StepDots::layout(c.current, c.total);
    // Stops here on a wrong count, because the loop below indexes both lists with the same i.
    ASSERT_EQ(dots.size(), c.dots.size());
    for (std::size_t i = 0; i < dots.size(); ++i) {
      EXPECT_EQ(dots[i].x, c.dots[i].x) << i;
      EXPECT_EQ(dots[i].width, c.dots[i].width) << i;
      EXPECT_EQ(dots[i].done, c.dots[i].done) << i;
    }
  }
}

TEST(StepDots, DrawsDoneStepsInTheAccentAndTheRestFaint) {
  StepDots dots(2, 3);
  // Wider than the 48 pixels that three dots take up, which leaves bare space on the right to look
  // at.
  dots.resize(200, StepDots::dotHeight);
  const QImage image = withoutBackground(&dots);
  // Takes x in widget units and reads the middle row, where the rounded ends of a capsule do not
  // cut into it.
  const auto pixel = [&](int x) { return image.pixelColor(x * image.width() / 200, image.height() / 2); };
  // With the layout {0, 7}, {13, 22}, {41, 7}, x 3 falls in the first dot, 24 in the long current
  // one, 44 in the pending one and 100 past the last.
  EXPECT_EQ(pixel(3).rgb(), BrandAppearance::accent().rgb());
  EXPECT_EQ(pixel(24).rgb(), BrandAppearance::accent().rgb());
  // The pending dot is the secondary colour at a quarter of its strength.
  EXPECT_LT(pixel(44).alpha(), 60);
  // An opaque colour at a quarter strength would have alpha 64, so the two limits hold only if the
  // secondary colour is itself partly transparent, yet still visible.
  EXPECT_GT(pixel(44).alpha(), 0);
  EXPECT_EQ(pixel(100).alpha(), 0);
}

TEST(WizardScaffold, PlacesEachPartOfTheColumn) {
  auto sample = makeSample(2, 3, QStringLiteral("Step two of three"));
  // Deletes the frame, and its children with it, also when an ASSERT below leaves the test early.
  std::unique_ptr<WizardScaffold> owner(sample.frame);
  WizardScaffold* frame = sample.frame;

  EXPECT_EQ(frame->width(), 550);
  ASSERT_NE(frame->stepDots(), nullptr);
  const QRect dots = placeIn(frame->stepDots(), frame);
  EXPECT_EQ(dots.topLeft(), QPoint(24, 24));
  EXPECT_EQ(dots.height(), 5);
  EXPECT_EQ(frame->stepDots()->current(), 2);
  EXPECT_EQ(frame->stepDots()->total(), 3);

  const QRect header = placeIn(frame->header(), frame);
  // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first row below it. The
  // dots fill rows 24 to 28, and the header starts at 29 + 18 = 47. The same + 1 appears in the
  // other distances here.
  EXPECT_EQ(header.top(), dots.bottom() + 1 + 18);
  const QRect tile = placeIn(frame->iconTile(), frame);
  EXPECT_EQ(tile.size(), QSize(48, 48));
  EXPECT_EQ(tile.left(), 24);
  const QRect title = placeIn(frame->titleLabel(), frame);
  // The tile covers 24 to 71, so the title starts at 72 + 14 = 86.
  EXPECT_EQ(title.left(), tile.right() + 1 + 14);
  ASSERT_NE(frame->subtitleLabel(), nullptr);
  const QRect subtitle = placeIn(frame->subtitleLabel(), frame);
  EXPECT_EQ(subtitle.top(), title.bottom() + 1 + 2);
  EXPECT_EQ(subtitle.left(), title.left());

  const QRect content = placeIn(frame->content(), frame);
  EXPECT_EQ(content.top(), header.bottom() + 1 + 18);
  EXPECT_EQ(content.left(), 24);
  // The fixed width less the two side margins: 550 - 2 * 24 = 502.
  EXPECT_EQ(content.width(), 502);

  const QRect cancel = placeIn(sample.cancel, frame);
  const QRect next = placeIn(sample.next, frame);
  EXPECT_EQ(placeIn(frame->footer(), frame).top(), content.bottom() + 1 + 18);
  // The main button ends at the right margin, and Cancel sits 10 pixels to its left.
  EXPECT_EQ(next.right() + 1, 550 - 24);
  EXPECT_EQ(next.left(), cancel.right() + 1 + 10);
  // Nothing is stretched: the fitted height ends exactly one margin below the footer.
  EXPECT_EQ(frame->height(), placeIn(frame->footer(), frame).bottom() + 1 + 24);
}

TEST(WizardScaffold, UsesTheBrandFontsAndColours) {
  auto sample = makeSample(1, 2, QStringLiteral("Subtitle"));
  std::unique_ptr<WizardScaffold> owner(sample.frame);
  WizardScaffold* frame = sample.frame;
  EXPECT_EQ(frame->font(), AppFont::body());
  EXPECT_EQ(frame->titleLabel()->font(), AppFont::title());
  // Buttons and other widgets that set no font take the body font.
  EXPECT_EQ(sample.next->font().pixelSize(), AppFont::body().pixelSize());
  EXPECT_EQ(sample.cancel->font().pixelSize(), AppFont::body().pixelSize());
  EXPECT_EQ(frame->subtitleLabel()->font(), AppFont::callout());
  EXPECT_EQ(frame->subtitleLabel()->palette().color(QPalette::WindowText),
            WizardStyle::secondaryForeground(frame->palette()));
  EXPECT_EQ(frame->palette().color(QPalette::Highlight), BrandAppearance::accent());
  // The tile: an accent circle with the symbol drawn on it.
  const QImage tile = withoutBackground(frame->iconTile());
  const qreal r = tile.devicePixelRatio();
  // The tile's centre is (24, 24) and its radius 24. The point (6, 24) is 18 from the centre,
  // inside the circle and clear of the symbol, while (1, 1) is about 32 away and so outside it.
  EXPECT_EQ(tile.pixelColor(QPoint(6, 24) * r).rgb(), BrandAppearance::accent().rgb());
  EXPECT_EQ(tile.pixelColor(QPoint(1, 1) * r).alpha(), 0);
}

TEST(WizardScaffold, ShowsDotsOnlyWithStepAndTotal) {
  struct Case {
    std::optional<int> step;
    std::optional<int> total;
  };
  // One value without the other is no position in a sequence, so both half-filled cases must act
  // like the empty one.
  for (const auto& c : std::vector<Case>{{2, std::nullopt}, {std::nullopt, 3}, {std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << c.step.value_or(0) << "/" << c.total.value_or(0));
    auto sample = makeSample(c.step, c.total, std::nullopt);
    std::unique_ptr<WizardScaffold> owner(sample.frame);
    EXPECT_EQ(sample.frame->stepDots(), nullptr);
    // Without dots their row and its 18-pixel gap go too, and the header moves up to the margin.
    EXPECT_EQ(placeIn(sample.frame->header(), sample.frame).top(), 24);
    // No subtitle: the title column holds the title alone.
    EXPECT_EQ(sample.frame->subtitleLabel(), nullptr);
    EXPECT_EQ(sample.frame->header()->findChildren<QLabel*>().size(), 2);  // tile and title
  }
}

TEST(WizardScaffold, LongTitlesWrapInsideTheFixedWidth) {
  const QString longTitle = QStringLiteral("A title long enough that it cannot possibly fit on one line of a column "
                                           "five hundred and fifty pixels wide, so it wraps");
  // Also covers a scaffold with null content and no footer buttons. The text has from 86 to 526,
  // 440 pixels, to wrap in.
  auto* frame = new WizardScaffold(QStringLiteral("key.fill"), longTitle, longTitle, std::nullopt, std::nullopt,
                                   nullptr, {});
  std::unique_ptr<WizardScaffold> owner(frame);
  frame->resize(WizardStyle::fittingSize(frame));
  frame->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
  EXPECT_EQ(frame->width(), 550);
  const int line = QFontMetrics(AppFont::title()).lineSpacing();
  // Two line heights or more show that the text wrapped; a cut-off or widened single line would
  // fail here or on the width.
  EXPECT_GE(frame->titleLabel()->height(), 2 * line);
  EXPECT_GE(frame->subtitleLabel()->height(), 2 * QFontMetrics(AppFont::callout()).lineSpacing());
  EXPECT_EQ(frame->titleLabel()->text(), longTitle);
  EXPECT_LE(placeIn(frame->titleLabel(), frame).right() + 1, 550 - 24);
}

TEST(WizardScaffold, AnEmptyFooterKeepsItsRowBelowTheContent) {
  auto sample = makeSample(std::nullopt, std::nullopt, std::nullopt, false);
  std::unique_ptr<WizardScaffold> owner(sample.frame);
  const QRect content = placeIn(sample.frame->content(), sample.frame);
  const QRect footer = placeIn(sample.frame->footer(), sample.frame);
  // The footer widget exists even with no buttons, so footer() can be used without a null check.
  EXPECT_EQ(footer.top(), content.bottom() + 1 + 18);
  EXPECT_TRUE(sample.frame->footer()->findChildren<QPushButton*>().empty());
}

TEST(WizardStyle, StylesButtonsAndTexts) {
  QPushButton primary(QStringLiteral("Continue"));
  kavriPrimaryAction(&primary);
  // The colour is searched for in HexArgb form, so the style sheet has to spell it with its alpha,
  // as #AARRGGBB.
  EXPECT_TRUE(primary.styleSheet().contains(BrandAppearance::accent().name(QColor::HexArgb)));
  EXPECT_TRUE(primary.styleSheet().contains(BrandAppearance::onAccent().name(QColor::HexArgb)));
  // Styling alone gives the button no keyboard role. WizardWindow::showStep makes the main button
  // the default, and an autoDefault button with focus could take Return from it.
  EXPECT_FALSE(primary.autoDefault());
  EXPECT_FALSE(primary.isDefault());
  EXPECT_TRUE(primary.shortcut().isEmpty());

  QPushButton secondary(QStringLiteral("Cancel"));
  kavriSecondaryAction(&secondary);
  EXPECT_TRUE(secondary.styleSheet().contains(QStringLiteral("palette(button-text)")));
  EXPECT_FALSE(secondary.autoDefault());
  EXPECT_TRUE(secondary.shortcut().isEmpty());

  // The brand fill is what a user sees on the main button.
  primary.resize(primary.sizeHint());
  const QImage button = primary.grab().toImage();
  // An eighth of the way across is inside the fill but left of the centred text.
  EXPECT_EQ(button.pixelColor(button.width() / 8, button.height() / 2).rgb(), BrandAppearance::accent().rgb());

  QLabel body(QStringLiteral("Body"));
  kavriBodyText(&body);
  EXPECT_EQ(body.font(), AppFont::body());
  EXPECT_TRUE(body.wordWrap());
  EXPECT_EQ(body.palette().color(QPalette::WindowText).alphaF(), 1.0F);

  QLabel note(QStringLiteral("Note"));
  kavriNoteText(&note);
  EXPECT_EQ(note.font(), AppFont::note());
  EXPECT_TRUE(note.wordWrap());
  // Compared with the palette of a fresh label, because the note's own palette has already been
  // changed.
  EXPECT_EQ(note.palette().color(QPalette::WindowText), WizardStyle::secondaryForeground(QLabel().palette()));
}

TEST(WizardSpinner, ShowsABusyIndicatorOverCentredText) {
  WizardSpinner spinner(QStringLiteral("Touch your key when it blinks."));
  spinner.resize(502, spinner.sizeHint().height());
  spinner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&spinner));
  EXPECT_EQ(spinner.text(), QStringLiteral("Touch your key when it blinks."));
  // QProgressBar shows a moving busy bar when minimum and maximum are both 0.
  EXPECT_EQ(spinner.indicator()->minimum(), 0);
  EXPECT_EQ(spinner.indicator()->maximum(), 0);
  EXPECT_EQ(spinner.label()->font(), AppFont::callout());
  EXPECT_TRUE(spinner.label()->alignment() & Qt::AlignHCenter);
  EXPECT_TRUE(spinner.label()->wordWrap());
  EXPECT_EQ(spinner.indicator()->y(), 24);
  // The column is 24 of padding, the bar, a gap of 12, the text, then 24 of padding again.
  EXPECT_EQ(spinner.label()->y(), spinner.indicator()->geometry().bottom() + 1 + 12);
  EXPECT_EQ(spinner.height(), spinner.label()->geometry().bottom() + 1 + 24);
  EXPECT_EQ(spinner.indicator()->x(), (spinner.width() - spinner.indicator()->width()) / 2);
}

TEST(WizardWindow, ReturnPressesTheMainButtonAndEscapeKeepsTheWindow) {
  WizardWindow window(QStringLiteral("Add a Backup Key"));
  auto sample = makeSample(2, 3, QStringLiteral("Use a second key in case you lose the first one."));
  // makeSample showed the frame as a window of its own, so it is hidden before it becomes a step
  // in this one.
  sample.frame->hide();
  window.showStep(sample.frame, sample.next);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.size(), QSize(550, WizardStyle::fittingSize(sample.frame).height()));
  EXPECT_TRUE(sample.next->isDefault());
  EXPECT_FALSE(sample.cancel->isDefault());
  EXPECT_FALSE(sample.cancel->autoDefault());

  int continued = 0;
  QObject::connect(sample.next, &QPushButton::clicked, [&] { ++continued; });
  // Focus sits on Cancel on purpose: Return must still reach the default button, which works
  // because Cancel is not autoDefault.
  sample.cancel->setFocus();
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_EQ(continued, 1);
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_TRUE(window.isVisible());

  const QImage shot = test::screenshot(&window, "wizard-sample-step");
  // The picture is in device pixels, so it is divided by its ratio before it is compared with the
  // window's logical size.
  EXPECT_EQ(shot.size() / shot.devicePixelRatio(), window.size());
  EXPECT_EQ(sample.frame->titleLabel()->text(), QStringLiteral("Add a backup key"));
  EXPECT_EQ(sample.next->text(), QStringLiteral("Continue"));

  // A later step replaces the first and the window takes its size.
  auto* spinnerStep = new WizardScaffold(QStringLiteral("key.fill"), QStringLiteral("Adding your key"), std::nullopt,
                                         3, 3, new WizardSpinner(QStringLiteral("Touch your key when it blinks.")), {});
  // The checks on `sample` come before this call, which replaces the step its pointers belong to.
  // A null button means the step has no main action.
  window.showStep(spinnerStep, nullptr);
  EXPECT_EQ(window.step(), spinnerStep);
  EXPECT_EQ(window.size(), WizardStyle::fittingSize(spinnerStep));
  // The step becomes visible and takes the window's size through the event loop, so the test waits
  // for both.
  EXPECT_TRUE(test::processUntil([&] { return spinnerStep->isVisible() && spinnerStep->size() == window.size(); }));
  test::screenshot(&window, "wizard-sample-working");
}

}  // namespace
}  // namespace kavri
