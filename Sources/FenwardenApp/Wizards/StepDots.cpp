/*
 * Lays out and paints the row of step capsules. One pure function computes positions from the
 * current step and the total; the size hint and the painting both call it, so the width asked for
 * matches what is drawn.
 */
#include "FenwardenApp/Wizards/StepDots.hpp"

#include <QPainter>

#include <algorithm>

#include "FenwardenApp/BrandAppearance.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

// Steps count from 1. Step 2 of 3 gives x 0, 13 and 41 with widths 7, 22 and 7, the first two
// done. A total below 1 still yields one dot, which sizeHint relies on when it calls back().
std::vector<StepDots::Dot> StepDots::layout(int current, int total) {
  std::vector<Dot> dots;
  int x = 0;
  for (int i = 1; i <= std::max(total, 1); ++i) {
    const int width = i == current ? currentWidth : dotWidth;
    dots.push_back(Dot{x, width, i <= current});
    x += width + spacing;
  }
  return dots;
}

StepDots::StepDots(int current, int total, QWidget* parent)
    : QWidget(parent), current_(current), total_(std::max(total, 1)) {
  // The dots sit at the leading edge; the rest of the row stays empty.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize StepDots::sizeHint() const {
  const auto dots = layout(current_, total_);
  return {dots.back().x + dots.back().width, dotHeight};
}

void StepDots::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor pending = WizardStyle::secondaryForeground(palette());
  pending.setAlphaF(pending.alphaF() * 0.25F);
  const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
  for (const Dot& dot : layout(current_, total_)) {
    // Positions count from the leading edge, so right-to-left layouts mirror them against the
    // widget's full width.
    const int x = rightToLeft ? width() - dot.x - dot.width : dot.x;
    painter.setBrush(dot.done ? BrandAppearance::accent() : pending);
    painter.drawRoundedRect(QRectF(x, 0, dot.width, dotHeight), dotHeight / 2.0, dotHeight / 2.0);
  }
}

}  // namespace kavri
