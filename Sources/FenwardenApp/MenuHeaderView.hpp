// The top of the status menu when one drive is registered: a padlock, open
// while the drive is mounted, the title, and one line of status whose dot
// tells the same at a glance. It sits in a disabled menu item, so it is
// drawn in its normal colours although disabled.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QLabel;

namespace kavri {

class MenuHeaderView : public QWidget {
 public:
  static constexpr int viewWidth = 300;
  static constexpr int viewHeight = 58;
  static constexpr int iconSize = 36;
  static constexpr int margin = 14;

  MenuHeaderView(const QString& title, bool mounted, const QString& detail, QWidget* parent = nullptr);

  // The padlock on the brand's tile: open or closed.
  static QPixmap icon(bool mounted, qreal ratio = 1.0);

  QLabel* titleLabel() const noexcept { return title_; }
  QWidget* iconView() const noexcept { return icon_; }
  // The status line: the dot run, then the detail run cut to the line.
  QWidget* detailLine() const noexcept { return detail_; }
  QColor dotColour() const;
  QColor detailColour() const;
  // The detail as drawn at the line's present width, ellipsis included.
  QString shownDetail() const;

 private:
  QWidget* icon_;
  QLabel* title_;
  QWidget* detail_;
};

}  // namespace kavri
