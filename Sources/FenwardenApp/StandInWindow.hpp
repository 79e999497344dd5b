// The small window that carries the status menu where the desktop has no
// tray (stock GNOME, a bare window manager). It is the only way to reach the
// application there, so closing it does not just hide it: the user is asked
// whether to quit (which locks every drive) or keep KAVRI running, and a
// window kept running is shown again when the program is started again.
//
// Beside a tray, where a menu cannot open on its own (Wayland gives a menu
// without a window no place but a window of its own), the same small window
// brings the menu forward on a second start; there closing only hides it.
// It keeps its size, so a tiling desktop floats it.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "FenwardenApp/AlertDialog.hpp"

class QMenu;

namespace kavri {

class StandInWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* closeQuestion = "Quit KAVRI?";
  static constexpr const char* closeInformative =
      "Quitting locks every KAVRI Drive. If you keep KAVRI running, start it again to bring this window back.";
  static constexpr const char* quitButton = "Quit";
  static constexpr const char* keepButton = "Keep Running";

  // `menu` stays the caller's; `quit` is the application's quit, null for
  // the window beside a tray.
  StandInWindow(QMenu* menu, std::function<void()> quit);

  // Shows the window (again) in front of the others (with the activation
  // token a second start handed over, if any).
  void bringForward(const QString& activationToken = {});
  // The question while it is open (tests).
  AlertDialog* closeAlert() const { return alert_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void askToQuit();

  std::function<void()> quit_;
  QPointer<AlertDialog> alert_;
};

}  // namespace kavri
