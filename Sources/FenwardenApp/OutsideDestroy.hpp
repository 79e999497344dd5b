// A window of ours that another client of the X server destroyed (any client
// may destroy any window there). The toolkit never notices: it keeps the
// window as shown, so an application-modal dialog destroyed that way would
// block every other window with nothing left to answer it. The watch tells
// the window's owner instead, which ends it as closed unanswered.
#pragma once

#include <QWidget>

#include <functional>

namespace kavri::OutsideDestroy {

// Runs `gone` on the main thread once the native window `window` has now is
// destroyed while the widget still lives. Nothing on a display other than
// X11, where no other client can reach our windows.
void watch(QWidget* window, std::function<void()> gone);

}  // namespace kavri::OutsideDestroy
