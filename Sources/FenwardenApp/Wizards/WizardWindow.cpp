#include "FenwardenApp/Wizards/WizardWindow.hpp"

#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "FenwardenApp/ModalRuns.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

WizardWindow::WizardWindow(const QString& title, QWidget* parent) : QDialog(parent) {
  setWindowTitle(title);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The window takes the column's fitting size itself (setFixedSize).
  layout->setSizeConstraint(QLayout::SetNoConstraint);
}

void WizardWindow::showStep(WizardScaffold* step, QPushButton* mainButton) {
  if (step_) {
    step_->hide();
    // Its button's handler may be waiting for a modal alert to return.
    ModalRuns::deleteWhenIdle(step_);
  }
  step_ = step;
  layout()->addWidget(step);
  step->show();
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
  if (step_) setFixedSize(WizardStyle::fittingSize(step_));
}

void WizardWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace kavri
