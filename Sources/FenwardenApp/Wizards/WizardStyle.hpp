// The brand look of the wizards' buttons and texts. Each function styles the
// widget it is given and hands it back, so a step can build and style a
// widget in one expression. None of them adds a keyboard shortcut: the wizard
// makes its one main button the default button itself.
#pragma once

#include <QColor>
#include <QPalette>
#include <QSize>

class QFont;
class QLabel;
class QPushButton;
class QString;
class QWidget;

namespace kavri {

// The one main button of a step: filled with the accent, its title in the
// on-accent colour.
QPushButton* kavriPrimaryAction(QPushButton* button);
// Cancel and other secondary buttons: a gray bordered button, its title in
// the ordinary text colour.
QPushButton* kavriSecondaryAction(QPushButton* button);
// Explanatory text: body font, ordinary text colour, wrapping to its full
// height rather than being cut off.
QLabel* kavriBodyText(QLabel* label);
// Small print under fields and lists: note font, secondary text colour,
// wrapping to its full height.
QLabel* kavriNoteText(QLabel* label);
// A message about what went wrong, in red, in the given font, wrapping to
// its full height.
QLabel* kavriErrorText(const QString& text, const QFont& font, QWidget* parent = nullptr);

namespace WizardStyle {

// The secondary text colour of the palette: its text colour, half covered.
QColor secondaryForeground(const QPalette& palette);
// Lets a label wrap and keep its full height whatever the width it gets.
void fixedSizeVertically(QLabel* label);
// The size a fixed-width column needs: its width, and the height its
// wrapped texts take at that width.
QSize fittingSize(const QWidget* column);
// The brand accent as the palette's highlight, so check boxes, progress bars
// and selections inside the widget take it.
void applyAccent(QWidget* widget);

}  // namespace WizardStyle

}  // namespace kavri
