/*
 * Paints a mock panel strip and, under it, an arrow centred on the lock at the strip's right end.
 * The static geometry functions work from a given width alone, and paintEvent uses the same ones,
 * so what they report is what is drawn. The lock is placed from the right edge, then the tray and
 * clock to its left, while the menu picture keeps to the left padding. Colours are read from the
 * palette at each paint.
 */
#include "FenwardenApp/Wizards/MenuBarHint.hpp"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/Wizards/SymbolImage.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

namespace {

// A 13-pixel lock with paddings of 6 and 3 gives a backing of 25 by 19 pixels; 7 more above and
// below make the strip 33 high.
constexpr int lockItemWidth = MenuBarHint::lockSize + 2 * MenuBarHint::lockPaddingX;
constexpr int lockItemHeight = MenuBarHint::lockSize + 2 * MenuBarHint::lockPaddingY;
constexpr int stripHeight = lockItemHeight + 2 * MenuBarHint::stripPaddingY;

// The panel's pictures (black, tinted when drawn) and their sizes.
const QString panelStart = QStringLiteral(":/pictures/panel-start.svg");
const QString panelTray = QStringLiteral(":/pictures/panel-tray.svg");
constexpr QSize startSize{132, 16};
constexpr QSize traySize{34, 12};
constexpr int clockGap = 4;
const QString clockText = QStringLiteral("12:00");

// The image is sized in device pixels and then told its ratio, so the drawing below stays in
// logical units: 132 by 16 at ratio 2 gives 264 by 32 pixels.
QPixmap tinted(const QString& picture, QSize size, const QColor& colour, qreal ratio) {
  QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  QSvgRenderer(picture).render(&painter, QRectF(QPointF(0, 0), size));
  // SourceIn keeps the alpha already drawn and replaces the colour, so the fill shows only where
  // the SVG left marks; the default mode would cover the whole rectangle.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRectF(QPointF(0, 0), size), colour);
  painter.end();
  return QPixmap::fromImage(image);
}

QFont clockFont() { return AppFont::font(11, QFont::DemiBold); }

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
  const int clock = QFontMetrics(clockFont()).horizontalAdvance(clockText);
  // This sum must match the offsets in paintEvent. It comes to 261 plus the clock's width, which
  // leaves 14 pixels between the menu picture and the clock; a wider widget only widens that gap.
  return {2 * stripPaddingX + startSize.width() + 2 * iconSpacing + clock + clockGap + traySize.width() + iconSpacing +
              lockItemWidth,
          preferredHeight()};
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

  // A Linux panel: the applications menu and window buttons at its start;
  // the clock and the system tray, ending in the application's lock, at its
  // end.
  const QColor dimmed = withOpacity(secondary, 0.6);
  painter.drawPixmap(QPoint(stripPaddingX, (stripHeight - startSize.height()) / 2),
                     tinted(panelStart, startSize, dimmed, ratio));
  const int trayX = lock.x() - iconSpacing - traySize.width();
  painter.drawPixmap(QPoint(trayX, (stripHeight - traySize.height()) / 2), tinted(panelTray, traySize, dimmed, ratio));
  painter.setFont(clockFont());
  painter.setPen(withOpacity(primary, 0.7));
  const int clockWidth = painter.fontMetrics().horizontalAdvance(clockText);
  // The box is exactly as wide as the text, so centring it only matters vertically.
  painter.drawText(QRect(trayX - clockGap - iconSpacing - clockWidth, 0, clockWidth, stripHeight), Qt::AlignCenter,
                   clockText);
  painter.setPen(Qt::NoPen);

  painter.drawPixmap(arrowRect(width()).topLeft(),
                     SymbolImage::pixmap(QStringLiteral("arrow.up"), arrowSize, QFont::Bold,
                                         withOpacity(primary, 0.75), ratio));
}

}  // namespace kavri
