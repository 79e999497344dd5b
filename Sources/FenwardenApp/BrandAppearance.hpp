// The two brand colours, the only source of them in the application. The
// accent (#B4D92B) fills primary buttons and tiles; onAccent (#242424) is the
// colour of text and symbols drawn on it.
#pragma once

#include <QColor>

namespace kavri::BrandAppearance {

QColor accent();
QColor onAccent();

}  // namespace kavri::BrandAppearance
