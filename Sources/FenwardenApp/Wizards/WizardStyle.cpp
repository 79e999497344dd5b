/*
 * Styles the wizards' buttons and labels in place through font, palette, size policy or style
 * sheet. Buttons go through styleButton, labels through setForeground and fixedSizeVertically.
 * Brand colours are read when a function runs, so a widget keeps them until it is styled again.
 * fittingSize changes no look: it measures a finished column for its window.
 */
#include "FenwardenApp/Wizards/WizardStyle.hpp"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSizePolicy>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/BrandAppearance.hpp"

namespace kavri {

namespace {

// HexArgb keeps the alpha, so alpha 110 is written as a leading 6e; the plain name would drop it
// and make the disabled colours opaque.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

void setForeground(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  label->setPalette(palette);
}

// A style sheet freezes the font a widget has when it is applied, which for
// a button built before its parent is the application's; the buttons always
// sit in a frame whose font is the body font, so they take it directly.
void styleButton(QPushButton* button, const QString& sheet) {
  // A push button inside a dialog is auto-default unless told otherwise, and would take Return
  // from the main button while it has the focus.
  button->setAutoDefault(false);
  button->setFont(AppFont::body());
  button->setStyleSheet(sheet);
}

}  // namespace

namespace WizardStyle {

// The alpha is set, not multiplied, so dimming an already dimmed colour leaves it at 0.5.
QColor secondaryForeground(const QPalette& palette) {
  QColor colour = palette.color(QPalette::WindowText);
  colour.setAlphaF(0.5F);
  return colour;
}

void fixedSizeVertically(QLabel* label) {
  label->setWordWrap(true);
  // With Minimum the size hint is the least height, so a layout does not squeeze wrapped lines
  // away.
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
}

QSize fittingSize(const QWidget* column) {
  // Nested rows keep their heights for a width cached; a text shown or
  // hidden since must be counted afresh.
  for (QLayout* layout : column->findChildren<QLayout*>()) layout->invalidate();
  // This is the width setFixedWidth gave the column, 550 for a WizardScaffold; the caller must
  // pass a column that has one.
  const int width = column->minimumWidth();
  const int height = column->hasHeightForWidth() ? column->heightForWidth(width) : column->sizeHint().height();
  return {width, height};
}

void applyAccent(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Highlight, BrandAppearance::accent());
  palette.setColor(QPalette::HighlightedText, BrandAppearance::onAccent());
  widget->setPalette(palette);
}

}  // namespace WizardStyle

QPushButton* kavriPrimaryAction(QPushButton* button) {
  const QColor accent = BrandAppearance::accent();
  styleButton(button, QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                                       " border-radius: 6px; padding: 5px 14px; }"
                                       "QPushButton:pressed { background-color: %3; }"
                                       "QPushButton:disabled { background-color: %4; color: %5; }")
                            .arg(css(accent), css(BrandAppearance::onAccent()), css(accent.darker(115)),
                                 css(QColor(accent.red(), accent.green(), accent.blue(), 110)),
                                 css(QColor(36, 36, 36, 120))));
  return button;
}

QPushButton* kavriSecondaryAction(QPushButton* button) {
  // Border and padding add up to the primary button's padding, 1 + 4 = 5 and 1 + 13 = 14, so both
  // kinds come out equally large for the same title.
  styleButton(button, QStringLiteral("QPushButton { background-color: rgba(128, 128, 128, 46);"
                                       " color: palette(button-text); border: 1px solid rgba(128, 128, 128, 90);"
                                       " border-radius: 6px; padding: 4px 13px; }"
                                       "QPushButton:pressed { background-color: rgba(128, 128, 128, 90); }"
                                       "QPushButton:disabled { color: rgba(128, 128, 128, 160); }"));
  return button;
}

QLabel* kavriBodyText(QLabel* label) {
  label->setFont(AppFont::body());
  setForeground(label, label->palette().color(QPalette::WindowText));
  WizardStyle::fixedSizeVertically(label);
  return label;
}

QLabel* kavriNoteText(QLabel* label) {
  label->setFont(AppFont::note());
  setForeground(label, WizardStyle::secondaryForeground(label->palette()));
  WizardStyle::fixedSizeVertically(label);
  return label;
}

// With a null parent the label belongs to the caller until a layout or parent takes it.
QLabel* kavriErrorText(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  setForeground(label, QColor(Qt::red));
  WizardStyle::fixedSizeVertically(label);
  return label;
}

}  // namespace kavri
