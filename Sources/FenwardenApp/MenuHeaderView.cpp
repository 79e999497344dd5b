#include "FenwardenApp/MenuHeaderView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/BrandAppearance.hpp"
#include "FenwardenApp/Wizards/SymbolImage.hpp"

namespace kavri {

namespace {

constexpr int dotPx = 9;
// The desktop's tertiary label colour: the label colour, mostly transparent.
constexpr qreal tertiaryAlpha = 0.26;
const QString dot = QStringLiteral("\u25CF ");

// The menu shows the header in a disabled item; it should still read as
// the desktop's normal label colour.
QColor labelColour(const QWidget& widget) { return widget.palette().color(QPalette::Active, QPalette::WindowText); }

// The icon as it is: a label would grey it out in the disabled menu item.
class IconView final : public QWidget {
 public:
  IconView(bool mounted, QWidget* parent) : QWidget(parent), mounted_(mounted) {
    setFixedSize(MenuHeaderView::iconSize, MenuHeaderView::iconSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), MenuHeaderView::icon(mounted_, devicePixelRatioF()));
  }

 private:
  bool mounted_;
};

// One line of two runs on a common baseline: the dot in its own colour and
// size, then the detail in the label colour, cut at its end with an ellipsis
// when the line is too short for it.
class DetailLine final : public QWidget {
 public:
  DetailLine(bool mounted, QString detail, QWidget* parent)
      : QWidget(parent),
        mounted_(mounted),
        detail_(std::move(detail)),
        dotFont_(AppFont::font(dotPx)),
        detailFont_(AppFont::font(AppFont::minimumSize())) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

  QColor dotColour() const {
    if (mounted_) return BrandAppearance::accent();
    QColor colour = labelColour(*this);
    colour.setAlphaF(tertiaryAlpha);
    return colour;
  }
  QColor detailColour() const { return labelColour(*this); }

  QString shownDetail() const {
    return QFontMetrics(detailFont_).elidedText(detail_, Qt::ElideRight, std::max(0, width() - dotAdvance()));
  }

  QSize sizeHint() const override {
    return {dotAdvance() + QFontMetrics(detailFont_).horizontalAdvance(detail_), lineHeight()};
  }
  QSize minimumSizeHint() const override { return {dotAdvance(), lineHeight()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const int ascent = std::max(QFontMetrics(dotFont_).ascent(), QFontMetrics(detailFont_).ascent());
    const int baseline = (height() - lineHeight()) / 2 + ascent;
    painter.setFont(dotFont_);
    painter.setPen(dotColour());
    painter.drawText(QPoint(0, baseline), dot);
    painter.setFont(detailFont_);
    painter.setPen(detailColour());
    painter.drawText(QPoint(dotAdvance(), baseline), shownDetail());
  }

 private:
  int dotAdvance() const { return QFontMetrics(dotFont_).horizontalAdvance(dot); }
  int lineHeight() const {
    const QFontMetrics dotMetrics(dotFont_);
    const QFontMetrics detailMetrics(detailFont_);
    return std::max(dotMetrics.ascent(), detailMetrics.ascent()) +
           std::max(dotMetrics.descent(), detailMetrics.descent());
  }

  bool mounted_;
  QString detail_;
  QFont dotFont_;
  QFont detailFont_;
};

}  // namespace

MenuHeaderView::MenuHeaderView(const QString& title, bool mounted, const QString& detail, QWidget* parent)
    : QWidget(parent),
      icon_(new IconView(mounted, this)),
      title_(new QLabel(title, this)),
      detail_(new DetailLine(mounted, detail, this)) {
  setFixedSize(viewWidth, viewHeight);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Disabled, QPalette::WindowText, labelColour(*this));
  setPalette(palette);

  title_->setTextFormat(Qt::PlainText);
  title_->setFont(AppFont::font(15, QFont::DemiBold));
  // Clipped by the view rather than widening it.
  title_->setMinimumWidth(1);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(margin, 0, margin, 0);
  row->setSpacing(10);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* stack = new QVBoxLayout();
  stack->setSpacing(1);
  stack->addWidget(title_);
  stack->addWidget(detail_);
  row->addLayout(stack, 1);
  row->setAlignment(stack, Qt::AlignVCenter);
  // Laid out now, so the cut of the detail is known before it is shown.
  row->activate();
}

QPixmap MenuHeaderView::icon(bool mounted, qreal ratio) {
  // The application's icon is a closed padlock; the header's follows the
  // drive, open while it is mounted.
  return SymbolImage::accentTile(mounted ? QStringLiteral("lock.open.fill") : QStringLiteral("lock.fill"), iconSize,
                                 18, 8, ratio);
}

QColor MenuHeaderView::dotColour() const { return static_cast<const DetailLine*>(detail_)->dotColour(); }
QColor MenuHeaderView::detailColour() const { return static_cast<const DetailLine*>(detail_)->detailColour(); }
QString MenuHeaderView::shownDetail() const { return static_cast<const DetailLine*>(detail_)->shownDetail(); }

}  // namespace kavri
