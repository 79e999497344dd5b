/*
 * Derives the application's fonts from two values that are worked out once and then kept: the
 * desktop's control size in pixels and the font family.
 */
#include "FenwardenApp/AppFont.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>

namespace kavri::AppFont {

int minimumSize() {
  static const int size = [] {
    const QFont system = QApplication::font();
    // A font set in points reports -1 here, so only a font set in pixels returns at this line.
    if (system.pixelSize() > 0) return system.pixelSize();
    // Point sizes follow the screen's resolution; ask what the system font
    // really measures in pixels.
    const int px = QFontInfo(system).pixelSize();
    // 13 px stands in when the measured size is not positive, because setPixelSize needs a size
    // above zero.
    return px > 0 ? px : 13;
  }();
  return size;
}

int noteSize() { return minimumSize(); }
int alertNoteSize() { return minimumSize(); }

QString family() {
  static const QString chosen = [] {
    if (QFontDatabase::families().contains(QStringLiteral("Inter"))) return QStringLiteral("Inter");
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  }();
  return chosen;
}

QFont font(int px, QFont::Weight weight) {
  QFont f(family());
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

void applyToApplication() { QApplication::setFont(font(minimumSize())); }

QFont title() { return font(18, QFont::Bold); }
QFont body() { return font(15); }
QFont callout() { return font(14); }
QFont note() { return font(noteSize()); }

}  // namespace kavri::AppFont
