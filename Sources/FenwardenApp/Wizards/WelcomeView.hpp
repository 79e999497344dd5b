// The window that greets the user at the first start: the application has
// no window of its own, so it shows where its icon sits in the top bar,
// offers the "Open at login" switch and leads on to a first drive.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>

#include <functional>

#include "FenwardenApp/LaunchAtLogin.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

namespace kavri {

class WelcomeView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int viewWidth = 700;

  static inline const QString heading = QStringLiteral("KAVRI is running in your system tray");
  static inline const QString explanation = QStringLiteral(
      u"KAVRI doesn\u2019t appear in the taskbar. Click KAVRI in the system tray to create and unlock your KAVRI "
      u"Drive.");
  static inline const QString toggleTitle = QStringLiteral("Open at login");
  static inline const QString toggleFailure = LaunchAtLogin::failureText;
  static inline const QString addExistingTitle = QStringLiteral("Already have a KAVRI Drive");
  static inline const QString closeTitle = QStringLiteral("Got it");
  static inline const QString createTitle = QStringLiteral("Create the first KAVRI Drive");

  // The toggle starts from the login item's state now; building the view
  // changes nothing.
  WelcomeView(std::function<void()> onCreateVault, std::function<void()> onAddExisting,
              std::function<void()> onClose, QWidget* parent = nullptr);

  bool launchAtLogin() const;
  bool launchToggleFailed() const noexcept { return launchToggleFailed_; }

  QCheckBox* launchToggle() const noexcept { return toggle_; }
  QLabel* failureNote() const noexcept { return failureNote_; }
  QLabel* headingLabel() const noexcept { return heading_; }
  QLabel* explanationLabel() const noexcept { return explanation_; }
  QPushButton* addExistingButton() const noexcept { return addExisting_; }
  QPushButton* closeButton() const noexcept { return close_; }
  QPushButton* createButton() const noexcept { return create_; }
  QWidget* menuBarHint() const noexcept { return hint_; }

 signals:
  // The failure note appeared or went: the window takes the new height.
  void fittingSizeChanged();

 private:
  void launchToggled(bool enabled);

  bool launchToggleFailed_ = false;
  QWidget* hint_ = nullptr;
  QLabel* heading_ = nullptr;
  QLabel* explanation_ = nullptr;
  QCheckBox* toggle_ = nullptr;
  QLabel* failureNote_ = nullptr;
  QPushButton* addExisting_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* create_ = nullptr;
};

// The welcome view in its own window, titled "Welcome to KAVRI", at the
// view's fitting size and centred on screen. Each button closes the window
// before it runs its action; the window's close button ends it as "Got it"
// does.
class WelcomeWindow : public QDialog {
  Q_OBJECT

 public:
  static inline const QString title = QStringLiteral("Welcome to KAVRI");

  struct Actions {
    // Opens the create-drive wizard. The wizard lives elsewhere: whoever
    // shows the welcome window supplies it.
    std::function<void()> openCreateVaultWizard;
    // Lets the user pick a drive folder that already exists.
    std::function<void()> addExistingVault;
  };

  explicit WelcomeWindow(Actions actions, QWidget* parent = nullptr);
  WelcomeView* view() const noexcept { return view_; }

 private:
  WelcomeView* view_;
};

}  // namespace kavri
