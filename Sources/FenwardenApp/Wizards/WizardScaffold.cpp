/*
 * Builds one wizard step as a fixed-width column: the dots if wanted, the header, the step's own
 * content and the button row. The constructor does it all, and the order in which it adds widgets
 * to the column is their order on screen. Parts that are left out keep the null pointers their
 * members start with.
 */
#include "FenwardenApp/Wizards/WizardScaffold.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/Wizards/StepDots.hpp"
#include "FenwardenApp/Wizards/SymbolImage.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {


WizardScaffold::WizardScaffold(const QString& icon, const QString& title, std::optional<QString> subtitle,
                               std::optional<int> step, std::optional<int> total, QWidget* content,
                               const std::vector<QWidget*>& footer, QWidget* parent)
    : QWidget(parent), icon_(icon) {
  // Children without a font of their own inherit this one; the title and subtitle set theirs
  // below.
  setFont(AppFont::body());
  WizardStyle::applyAccent(this);
  setFixedWidth(frameWidth);

  auto* column = new QVBoxLayout(this);
  column_ = column;
  column->setSpacing(spacing);
  column->setContentsMargins(padding, padding, padding, padding);

  if (step && total) {
    dots_ = new StepDots(*step, *total, this);
    column->addWidget(dots_);
  }

  header_ = new QWidget(this);
  auto* headerRow = new QHBoxLayout(header_);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(headerSpacing);
  tile_ = new QLabel(header_);
  tile_->setFixedSize(tileSize, tileSize);
  // Half the tile's side, 48 / 2.0 = 24, rounds it to a circle.
  tile_->setPixmap(SymbolImage::accentTile(icon, tileSize, tileSymbolSize, tileSize / 2.0, devicePixelRatioF()));
  headerRow->addWidget(tile_, 0, Qt::AlignVCenter);

  auto* titleColumn = new QVBoxLayout;
  titleColumn->setSpacing(titleSpacing);
  title_ = new QLabel(title, header_);
  title_->setFont(AppFont::title());
  WizardStyle::fixedSizeVertically(title_);
  titleColumn->addWidget(title_);
  if (subtitle) {
    subtitle_ = new QLabel(*subtitle, header_);
    subtitle_->setFont(AppFont::callout());
    QPalette palette = subtitle_->palette();
    palette.setColor(QPalette::WindowText, WizardStyle::secondaryForeground(palette));
    subtitle_->setPalette(palette);
    WizardStyle::fixedSizeVertically(subtitle_);
    titleColumn->addWidget(subtitle_);
  }
  // The title column takes the rest of the row, so tile and titles sit at
  // the leading edge and long titles wrap instead of widening the window.
  headerRow->addLayout(titleColumn, 1);
  column->addWidget(header_);

  // A null content becomes an empty widget, so content() has something to return and the column
  // keeps its three main parts.
  content_ = content != nullptr ? content : new QWidget(this);
  content_->setParent(this);
  column->addWidget(content_);

  footer_ = new QWidget(this);
  auto* footerRow = new QHBoxLayout(footer_);
  footerRow->setContentsMargins(0, 0, 0, 0);
  footerRow->setSpacing(footerSpacing);
  // The stretch takes the spare width, so the buttons sit at the trailing edge in the order of the
  // vector.
  footerRow->addStretch(1);
  for (QWidget* item : footer) {
    item->setParent(footer_);
    footerRow->addWidget(item, 0, Qt::AlignVCenter);
  }
  column->addWidget(footer_);
}

}  // namespace kavri
