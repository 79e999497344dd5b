/*
 * Chooses the tray icon drawing by measuring how well each glyph colour stands out from the panel.
 * panelAround() samples the screen at the item's left edge, and forPanel() compares the contrasts,
 * or takes the drawing for any panel when no colour was found.
 */
#include "FenwardenApp/TrayLook.hpp"

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace kavri::TrayLook {

namespace {

// Undoes the sRGB curve, mapping 0 to 0.0 and 255 to 1.0, because luminance weights apply to
// linear light.
double linear(int channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour) {
  return 0.2126 * linear(colour.red()) + 0.7152 * linear(colour.green()) + 0.0722 * linear(colour.blue());
}

}  // namespace

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  // Ordering the two makes the arguments interchangeable. White on black gives 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Look forPanel(const std::optional<QColor>& panel) {
  if (!panel) return Look::forAnyPanel;
  // A tie goes to the light glyph.
  return contrast(lightGlyph, *panel) >= contrast(darkGlyph, *panel) ? Look::forDarkPanel : Look::forLightPanel;
}

std::optional<QColor> panelAround(const QRect& item) {
  if (!item.isValid() || QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
  QScreen* screen = QGuiApplication::screenAt(item.center());
  if (!screen) return std::nullopt;
  // The item's leading columns: the lock is drawn with a margin there, so
  // they show the panel through the item's clear ground.
  const QRect strip = QRect(item.topLeft(), QSize(std::min(3, item.width()), item.height()));
  // The grab takes offsets within the screen, while the item is given in desktop coordinates.
  const QPoint origin = screen->geometry().topLeft();
  const QImage image =
      screen->grabWindow(0, strip.x() - origin.x(), strip.y() - origin.y(), strip.width(), strip.height()).toImage();
  if (image.isNull()) return std::nullopt;
  QHash<QRgb, int> counts;
  int total = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      ++counts[image.pixel(x, y) | 0xff000000u];
      ++total;
    }
  }
  QRgb most = 0;
  int mostCount = 0;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > mostCount) {
      most = it.key();
      mostCount = it.value();
    }
  }
  // Exactly half is enough: of 66 pixels, 33 must match.
  if (total == 0 || mostCount * 2 < total) return std::nullopt;
  return QColor::fromRgb(most);
}

}  // namespace kavri::TrayLook
