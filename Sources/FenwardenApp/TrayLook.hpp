// Which drawing of the tray icon stands out on the panel it sits on. The
// lock comes light (for a dark panel) and dark (for a light one); where the
// panel's colour can be read (an X11 tray, whose panel shows around the
// embedded item) the drawing with the higher contrast against it is used.
// A tray that takes the icon over D-Bus (a StatusNotifierItem host, the
// only kind on Wayland) shows no colour to a client: there the light lock
// comes with a dark rim, which stands out on a dark panel and a light one.
#pragma once

#include <QColor>
#include <QRect>

#include <optional>

namespace kavri::TrayLook {

enum class Look { forDarkPanel, forLightPanel, forAnyPanel };

// The glyph colours of the two drawings.
inline const QColor lightGlyph{0xf5, 0xf5, 0xf7};
inline const QColor darkGlyph{0x1d, 0x1d, 0x1f};

// The contrast ratio of two colours (1 to 21), from their relative
// luminance as the accessibility guidelines define it.
double contrast(const QColor& a, const QColor& b);

// The drawing for a panel of this colour; none: not known.
Look forPanel(const std::optional<QColor>& panel);

// The colour of the panel behind a tray item at `item` (screen
// coordinates), read from the screen where the lock leaves the item clear:
// the colour most of it shows. None where the screen cannot be read (not
// X11) or no colour prevails.
std::optional<QColor> panelAround(const QRect& item);

}  // namespace kavri::TrayLook
