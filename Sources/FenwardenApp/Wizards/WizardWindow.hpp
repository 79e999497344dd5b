// The window a wizard lives in: one non-modal dialog that shows one step
// (a WizardScaffold) at a time and takes the step's fitting size, or as much
// of it as its screen has room for, the step scrolling in the rest. The step's
// main button is the dialog's default button, so Return presses it; no other
// button is. Escape does nothing, so a half-done wizard is never lost to a
// stray key; the window's close button still closes it.
#pragma once

#include <QDialog>
#include <QPointer>

class QPushButton;

namespace kavri {

class FittingScroll;
class WizardScaffold;

class WizardWindow : public QDialog {
  Q_OBJECT

 public:
  explicit WizardWindow(const QString& title, QWidget* parent = nullptr);

  // Replaces the step shown; `mainButton` (one of the step's buttons, or
  // null for a step without one) becomes the default button.
  void showStep(WizardScaffold* step, QPushButton* mainButton);
  WizardScaffold* step() const { return step_; }
  // Takes the step's fitting size again, after the step's texts changed.
  void fitToStep();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  FittingScroll* scroll_;
  QPointer<WizardScaffold> step_;
};

}  // namespace kavri
