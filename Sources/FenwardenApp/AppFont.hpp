// Font sizes and fonts of the wizards, the menu header and the alerts. Sizes
// are logical pixels, so a window keeps the size it was drawn for whatever
// the desktop's point-to-pixel ratio. The brand's weights need a real
// semibold face: Inter when it is installed, else the desktop's sans.
#pragma once

#include <QFont>

namespace kavri::AppFont {

// The desktop's regular control font size in pixels, read once.
int minimumSize();
int noteSize();
int alertNoteSize();

// Family chosen once: "Inter" when the font database has it.
QString family();
// family() at px pixels and the given weight.
QFont font(int px, QFont::Weight weight = QFont::Normal);

// Makes family() at minimumSize() the application's font, so every window
// (alerts, prompts) is drawn in it.
void applyToApplication();

QFont title();    // 18 px bold
QFont body();     // 15 px
QFont callout();  // 14 px
QFont note();     // noteSize()

}  // namespace kavri::AppFont
