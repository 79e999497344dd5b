// Keeps a window whole on its screen. A window sized to its content grows
// with it (a wizard's later steps are taller than its first); where the
// screen's free area is smaller than the content, the window takes the room
// there is and its content scrolls, and a window that grew past the area's
// edge is moved back onto it, so its buttons stay in reach. Where the
// desktop alone places windows (Wayland), a shown window grows no taller
// than it was placed, and its content scrolls instead.
#pragma once

#include <QMargins>
#include <QPointer>
#include <QPoint>
#include <QRect>
#include <QScrollArea>
#include <QSize>

#include <optional>

namespace kavri {

namespace ScreenFit {

// What a window's decorations are taken to add while the desktop has not
// said (before the window is first shown): a title bar.
inline constexpr QMargins assumedFrame{0, 40, 0, 0};

// The largest window (decorations not counted) whose frame fits `available`.
QSize room(const QRect& available, const QMargins& frame);
// Where a window frame at `frame` goes so that as much of it as can lies
// on `available`: moved by the least that does it; a frame larger than the
// area keeps its top-left corner on it.
QPoint keepInside(const QRect& frame, const QRect& available);
// The free area of the screen the window is on (or will open on).
QRect availableFor(const QWidget* window);
// The decorations of a shown top-level window, or `assumedFrame` while
// unknown.
QMargins frameOf(const QWidget* window);
// Moves a shown top-level window back onto its screen's free area.
void keepOnScreen(QWidget* window);
// Whether a client may place its windows (X11); on Wayland only the desktop
// does, once, when it shows a window.
bool windowsPlaceThemselves();

}  // namespace ScreenFit

// A frameless scroll area holding one content at the content's own size; it
// sizes the window it fills to that content, or to the room its screen has,
// the content scrolling in what is left.
class FittingScroll final : public QScrollArea {
  Q_OBJECT

 public:
  explicit FittingScroll(QWidget* parent);

  // Shows `content` (may be null); the one shown before is handed back,
  // still a child of the scroll area's window, for the caller to dispose of.
  QWidget* exchange(QWidget* content);
  // Gives the content `size` and `window` a fixed size: the content's where
  // `capped` is false (a window embedded in another, which fits itself) or
  // the screen has room, else the room there is. Then a shown window is
  // moved back onto its screen.
  void fit(QWidget* window, QSize size, bool capped = true);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The window the desktop placed, and its height then, while it is shown.
  QPointer<QWidget> placedFor_;
  std::optional<int> placedHeight_;
};

}  // namespace kavri
