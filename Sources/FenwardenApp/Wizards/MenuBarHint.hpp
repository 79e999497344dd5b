// The welcome window's drawing of a Linux desktop's panel: the applications
// menu and window buttons at its start, the clock and the system tray at its
// end, the tray ending in the application's lock, and an arrow below
// pointing up at the lock, so a first-time user knows where to look.
#pragma once

#include <QRect>
#include <QWidget>

namespace kavri {

class MenuBarHint : public QWidget {
  Q_OBJECT

 public:
  static constexpr int stripPaddingX = 12;
  static constexpr int stripPaddingY = 7;
  static constexpr int iconSpacing = 14;
  static constexpr int iconSize = 12;
  static constexpr int lockSize = 13;
  static constexpr int lockPaddingX = 6;
  static constexpr int lockPaddingY = 3;
  static constexpr int arrowSize = 12;
  static constexpr int arrowGap = 6;

  // Geometry for a drawing `width` pixels wide, so tests can check where
  // the arrow stands without reading pixels.
  static QRect stripRect(int width);
  static QRect lockItemRect(int width);  // the lock with its backing
  static QRectF arrowRect(int width);
  static int preferredHeight();

  explicit MenuBarHint(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kavri
