#include "FenwardenApp/Wizards/MenuBarHint.hpp"

#include <QPainter>

#include <iterator>

#include "FenwardenApp/Wizards/SymbolImage.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

namespace {

constexpr int lockItemWidth = MenuBarHint::lockSize + 2 * MenuBarHint::lockPaddingX;
constexpr int lockItemHeight = MenuBarHint::lockSize + 2 * MenuBarHint::lockPaddingY;
constexpr int stripHeight = lockItemHeight + 2 * MenuBarHint::stripPaddingY;

const char* const statusIcons[] = {"wifi", "battery.100", "magnifyingglass"};

QColor withOpacity(QColor colour, qreal opacity) {
  colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
  return colour;
}

}  // namespace

QRect MenuBarHint::stripRect(int width) { return {0, 0, width, stripHeight}; }

QRect MenuBarHint::lockItemRect(int width) {
  return {width - stripPaddingX - lockItemWidth, stripPaddingY, lockItemWidth, lockItemHeight};
}

QRectF MenuBarHint::arrowRect(int width) {
  const QRect lock = lockItemRect(width);
  // Both centres on one line: the arrow points straight up at the lock.
  const qreal x = lock.x() + (lock.width() - arrowSize) / 2.0;
  return {x, static_cast<qreal>(stripHeight + arrowGap), static_cast<qreal>(arrowSize), static_cast<qreal>(arrowSize)};
}

int MenuBarHint::preferredHeight() { return stripHeight + arrowGap + arrowSize; }

MenuBarHint::MenuBarHint(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize MenuBarHint::sizeHint() const {
  const int icons = static_cast<int>(std::size(statusIcons));
  return {2 * stripPaddingX + icons * (iconSize + iconSpacing) + lockItemWidth, preferredHeight()};
}

QSize MenuBarHint::minimumSizeHint() const { return sizeHint(); }

void MenuBarHint::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const qreal ratio = devicePixelRatioF();
  const QColor primary = palette().color(QPalette::WindowText);
  const QColor secondary = WizardStyle::secondaryForeground(palette());

  painter.setBrush(withOpacity(secondary, 0.12));
  painter.drawRoundedRect(stripRect(width()), 8, 8);

  const QRect lock = lockItemRect(width());
  painter.setBrush(withOpacity(primary, 0.1));
  painter.drawRoundedRect(lock, 5, 5);
  painter.drawPixmap(lock.topLeft() + QPoint(lockPaddingX, lockPaddingY),
                     SymbolImage::pixmap(QStringLiteral("lock.fill"), lockSize, QFont::DemiBold,
                                         withOpacity(primary, 0.75), ratio));

  // The status icons stand to the left of the lock, in reading order.
  int x = lock.x();
  const int y = (stripHeight - iconSize) / 2;
  const QColor dimmed = withOpacity(secondary, 0.5);
  for (auto it = std::rbegin(statusIcons); it != std::rend(statusIcons); ++it) {
    x -= iconSpacing + iconSize;
    painter.drawPixmap(QPoint(x, y),
                       SymbolImage::pixmap(QString::fromLatin1(*it), iconSize, QFont::Normal, dimmed, ratio));
  }

  painter.drawPixmap(arrowRect(width()).topLeft(),
                     SymbolImage::pixmap(QStringLiteral("arrow.up"), arrowSize, QFont::Bold,
                                         withOpacity(primary, 0.75), ratio));
}

}  // namespace kavri
