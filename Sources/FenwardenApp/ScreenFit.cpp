#include "FenwardenApp/ScreenFit.hpp"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>

namespace kavri {

namespace ScreenFit {

QSize room(const QRect& available, const QMargins& frame) {
  return {std::max(0, available.width() - frame.left() - frame.right()),
          std::max(0, available.height() - frame.top() - frame.bottom())};
}

QPoint keepInside(const QRect& frame, const QRect& available) {
  const auto axis = [](int start, int length, int areaStart, int areaLength) {
    // Past the far edge first; then the near edge wins, so a frame larger
    // than the area shows its title bar and leading side.
    if (start + length > areaStart + areaLength) start = areaStart + areaLength - length;
    return std::max(start, areaStart);
  };
  return {axis(frame.x(), frame.width(), available.x(), available.width()),
          axis(frame.y(), frame.height(), available.y(), available.height())};
}

QRect availableFor(const QWidget* window) {
  const QScreen* screen = window->isVisible() ? window->screen() : nullptr;
  if (!screen) screen = QApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

QMargins frameOf(const QWidget* window) {
  if (!window->isVisible()) return assumedFrame;
  const QRect inner = window->geometry();
  const QRect outer = window->frameGeometry();
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

void keepOnScreen(QWidget* window) {
  if (!window->isWindow() || !window->isVisible()) return;
  const QRect available = availableFor(window);
  if (available.isEmpty()) return;
  const QRect frame = window->frameGeometry();
  const QPoint place = keepInside(frame, available);
  if (place != frame.topLeft()) window->move(place);
}

}  // namespace ScreenFit

FittingScroll::FittingScroll(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  // The content keeps the size it is given; the bars come only when the
  // window had to stay smaller than it.
  setWidgetResizable(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The window's own background shows through, as without the area.
  viewport()->setAutoFillBackground(false);
}

QWidget* FittingScroll::exchange(QWidget* content) {
  QWidget* before = takeWidget();
  if (before) {
    before->hide();
    before->setParent(window());
  }
  if (content) {
    setWidget(content);
    content->show();
  }
  return before;
}

bool ScreenFit::windowsPlaceThemselves() {
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void FittingScroll::fit(QWidget* window, QSize size, bool capped) {
  if (QWidget* content = widget()) content->resize(size);
  QSize outer = size;
  if (capped && window->isWindow()) {
    const QRect available = ScreenFit::availableFor(window);
    if (!available.isEmpty()) {
      QSize room = ScreenFit::room(available, ScreenFit::frameOf(window));
      // The desktop placed the window for the height it had then, and a
      // window there cannot move itself back: it grows no taller, and a
      // taller step scrolls inside it.
      if (!ScreenFit::windowsPlaceThemselves() && window->isVisible()) {
        if (placedFor_ != window) {
          if (placedFor_) placedFor_->removeEventFilter(this);
          placedFor_ = window;
          window->installEventFilter(this);
          placedHeight_.reset();
        }
        if (!placedHeight_) placedHeight_ = window->height();
        room.setHeight(std::min(room.height(), *placedHeight_));
      }
      const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
      // A bar along one side takes room from the other.
      if (outer.height() > room.height()) outer.rwidth() += bar;
      if (outer.width() > room.width()) outer.rheight() += bar;
      outer = outer.boundedTo(room);
    }
  }
  window->setFixedSize(outer);
  ScreenFit::keepOnScreen(window);
}

bool FittingScroll::eventFilter(QObject* watched, QEvent* event) {
  // Shown again, the window is placed anew for the height it has then.
  if (watched == placedFor_ && event->type() == QEvent::Hide) placedHeight_.reset();
  return QScrollArea::eventFilter(watched, event);
}

}  // namespace kavri
