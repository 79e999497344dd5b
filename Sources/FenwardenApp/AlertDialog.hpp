// The one alert window of the application: a bold message, an informative
// text, an optional accessory widget and a row of buttons. The buttons answer
// the codes callers compare against (first 1000, second 1001, third 1002); a
// run ended from outside, or whose window another program destroyed,
// answers `abortResponse`.
//
// Escape and the window's close button press the button marked as the
// escape button (by default one titled "Cancel"); without one they do
// nothing, as an alert without a cancel button cannot be dismissed.
#pragma once

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace kavri {

class AlertDialog : public QDialog {
  Q_OBJECT

 public:
  enum class Style { informational, warning, critical };

  static constexpr int firstButton = 1000;
  static constexpr int secondButton = 1001;
  static constexpr int thirdButton = 1002;
  static constexpr int abortResponse = -1000;

  explicit AlertDialog(QWidget* parent = nullptr);

  void setStyle(Style style);
  Style style() const noexcept { return style_; }
  // Also the window's title.
  void setMessageText(const QString& text);
  QString messageText() const;
  void setInformativeText(const QString& text);
  QString informativeText() const;
  // Placed between the texts and the buttons; the dialog takes ownership.
  void setAccessoryView(QWidget* view);
  QWidget* accessoryView() const noexcept { return accessory_; }

  // Buttons in order; the first is the default button (Return).
  QPushButton* addButton(const QString& title);
  const QList<QPushButton*>& buttons() const noexcept { return buttons_; }
  // Replaces the button's default action (ending the run with its code).
  void setButtonAction(int index, std::function<void()> action);
  void setEscapeButton(QPushButton* button) { escape_ = button; }
  // The widget that has the keyboard focus when the window appears.
  void setInitialFocus(QWidget* widget) { initialFocus_ = widget; }

  QLabel* messageLabel() const noexcept { return message_; }
  QLabel* informativeLabel() const noexcept { return informative_; }

  // Brings the window to the front and gives it the keyboard focus.
  void activate();
  // Activates and runs the dialog modally; answers the button code.
  int runModal();
  // Shows the dialog application-modal without blocking; the answer comes
  // through finished().
  void openModal();
  // Ends this dialog's run (only this one) with abortResponse.
  void abort();

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void pressEscape();

  Style style_ = Style::warning;
  QLabel* icon_;
  QLabel* message_;
  QLabel* informative_;
  QVBoxLayout* column_;
  QHBoxLayout* buttonRow_;
  QWidget* accessory_ = nullptr;
  QList<QPushButton*> buttons_;
  QList<std::function<void()>> actions_;
  QPointer<QPushButton> escape_;
  QPointer<QWidget> initialFocus_;
};

// Brings a window to the front, ahead of other applications' windows where
// the desktop allows it; on Wayland with the activation token a second start
// handed over, if any.
void bringToFront(QWidget* window, const QString& activationToken = {});

}  // namespace kavri
