#include "FenwardenApp/StandInWindow.hpp"

#include <QCloseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"

namespace kavri {

StandInWindow::StandInWindow(QMenu* menu, std::function<void()> quit)
    : QWidget(nullptr, Qt::Window), quit_(std::move(quit)) {
  setWindowTitle(QStringLiteral("KAVRI"));
  auto* layout = new QVBoxLayout(this);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* button = new QPushButton(QStringLiteral("KAVRI"), this);
  button->setMenu(menu);
  layout->addWidget(button);
  setAttribute(Qt::WA_QuitOnClose, false);
}

void StandInWindow::bringForward(const QString& activationToken) {
  show();
  if (isMinimized()) showNormal();
  bringToFront(alert_ ? static_cast<QWidget*>(alert_.data()) : this, activationToken);
}

void StandInWindow::closeEvent(QCloseEvent* event) {
  // Beside a tray the application stays reachable: closing only hides.
  if (!quit_) {
    event->accept();
    return;
  }
  // The window stays until the user has answered; the question comes once
  // the close has been refused (a window being closed shows no dialogs).
  event->ignore();
  QMetaObject::invokeMethod(this, [this] { askToQuit(); }, Qt::QueuedConnection);
}

void StandInWindow::askToQuit() {
  if (alert_) {
    alert_->activate();
    return;
  }
  auto alert = std::make_unique<AlertDialog>(this);
  alert->setStyle(AlertDialog::Style::informational);
  alert->setMessageText(QString::fromUtf8(closeQuestion));
  alert->setInformativeText(QString::fromUtf8(closeInformative));
  alert->addButton(QString::fromUtf8(quitButton));
  alert->setEscapeButton(alert->addButton(QString::fromUtf8(keepButton)));
  ConfirmDialog::darkenDefaultButton(*alert);
  alert_ = alert.release();
  alert_->setAttribute(Qt::WA_DeleteOnClose);
  // The answer arrives while the window may have given way to a tray that
  // appeared meanwhile: the connection ends with the window.
  connect(alert_, &QDialog::finished, this, [this](int response) {
    if (response == AlertDialog::firstButton) {
      if (quit_) quit_();
      return;
    }
    hide();
  });
  alert_->openModal();
}

}  // namespace kavri
