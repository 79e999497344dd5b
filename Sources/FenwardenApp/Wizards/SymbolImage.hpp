// The small symbol images the wizards and the welcome window show by name
// ("key.fill", "lock.fill", ...). The desktop's icon themes differ too much
// to promise a lock or a key, so the few symbols the windows use are drawn
// here; an unknown name draws a filled dot rather than nothing.
#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>

namespace kavri::SymbolImage {

// Names drawn as their own shape.
bool isKnown(const QString& name);
// The symbol `name` as tall as a font of `px` pixels, in `colour`; heavier
// weights draw thicker strokes. `ratio` is the screen's pixel ratio.
QPixmap pixmap(const QString& name, int px, QFont::Weight weight, const QColor& colour, qreal ratio = 1.0);
// The symbol semibold in the on-accent colour, centred on an accent tile
// `size` pixels square with corners of `radius` (half the size: a circle).
QPixmap accentTile(const QString& name, int size, int symbolPx, qreal radius, qreal ratio = 1.0);

}  // namespace kavri::SymbolImage
