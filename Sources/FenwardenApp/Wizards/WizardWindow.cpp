#include "FenwardenApp/Wizards/WizardWindow.hpp"

#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "FenwardenApp/ModalRuns.hpp"
#include "FenwardenApp/ScreenFit.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

WizardWindow::WizardWindow(const QString& title, QWidget* parent) : QDialog(parent), scroll_(new FittingScroll(this)) {
  setWindowTitle(title);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The window takes the column's fitting size itself (setFixedSize).
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->addWidget(scroll_);
}

void WizardWindow::showStep(WizardScaffold* step, QPushButton* mainButton) {
  // Its button's handler may be waiting for a modal alert to return.
  if (QWidget* before = scroll_->exchange(step)) ModalRuns::deleteWhenIdle(before);
  step_ = step;
  for (auto* button : step->findChildren<QPushButton*>()) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }
  if (mainButton != nullptr) {
    mainButton->setDefault(true);
    mainButton->setFocus();
  }
  fitToStep();
}

void WizardWindow::fitToStep() {
  // Inside another window (the status menu's), that window fits itself.
  if (step_) scroll_->fit(this, WizardStyle::fittingSize(step_), isWindow());
}

void WizardWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Once the desktop has said what its decorations take.
  QMetaObject::invokeMethod(this, &WizardWindow::fitToStep, Qt::QueuedConnection);
}

void WizardWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace kavri
