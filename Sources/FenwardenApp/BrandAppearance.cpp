/*
 * Builds the two brand colours, both opaque, afresh on each call.
 */
#include "FenwardenApp/BrandAppearance.hpp"

namespace kavri::BrandAppearance {

QColor accent() { return QColor::fromRgb(180, 217, 43); }
QColor onAccent() { return QColor::fromRgb(36, 36, 36); }

}  // namespace kavri::BrandAppearance
