// The application's key equivalents. The tray application shows no menu bar,
// so the menu's actions are reached through an application-wide key filter:
// Ctrl+Q quits (through the one quit path), Ctrl+W closes the active window,
// and the editing keys go to the widget that has the focus, in prompts and
// wizard windows alike.
#pragma once

#include <QObject>

#include <functional>

class QAction;
class QMenuBar;

namespace kavri {

class MainMenu final : public QObject {
  Q_OBJECT

 public:
  // Builds the menu and installs the key filter on the application.
  explicit MainMenu(std::function<void()> requestQuit, QObject* parent = nullptr);
  ~MainMenu() override;
  MainMenu(const MainMenu&) = delete;
  MainMenu& operator=(const MainMenu&) = delete;

  // The menu as built, never shown: the application item, "Edit", "Window".
  QMenuBar* menuBar() const noexcept { return menuBar_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QMenuBar* menuBar_;
};

}  // namespace kavri
