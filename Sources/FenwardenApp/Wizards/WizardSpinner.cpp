/*
 * Stacks a busy bar over a centred, wrapping text and asks for no more height than the two need.
 * The text is kept in the label alone, and text() reads it back from there.
 */
#include "FenwardenApp/Wizards/WizardSpinner.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

WizardSpinner::WizardSpinner(const QString& text, QWidget* parent)
    : QWidget(parent), indicator_(new QProgressBar(this)), label_(new QLabel(text, this)) {
  auto* column = new QVBoxLayout(this);
  column->setSpacing(12);
  column->setContentsMargins(0, 24, 0, 24);

  // A range of 0..0 is Qt's indeterminate, busy form.
  indicator_->setRange(0, 0);
  indicator_->setTextVisible(false);
  indicator_->setFixedWidth(160);
  WizardStyle::applyAccent(indicator_);
  column->addWidget(indicator_, 0, Qt::AlignHCenter);

  label_->setFont(AppFont::callout());
  // The dimmed colour is derived from the label's own palette as it stands at construction, and
  // only the text role is changed.
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, WizardStyle::secondaryForeground(palette));
  label_->setPalette(palette);
  label_->setAlignment(Qt::AlignHCenter);
  WizardStyle::fixedSizeVertically(label_);
  column->addWidget(label_);

  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

QString WizardSpinner::text() const { return label_->text(); }

}  // namespace kavri
