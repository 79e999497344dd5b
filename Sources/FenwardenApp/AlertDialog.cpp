/*
 * Builds a modal alert from a row holding an icon beside a column of texts, optional accessory and
 * buttons, and turns a click into an integer result. A click runs the button's own action if it
 * has one, otherwise it ends the dialog with a code derived from the button's position. Escape and
 * the window's close button are both routed through pressEscape, so they act as a click too.
 * Buttons and their actions sit in two parallel lists that share one index.
 */
#include "FenwardenApp/AlertDialog.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "FenwardenApp/ActivationToken.hpp"
#include "FenwardenApp/ModalRuns.hpp"
#include "FenwardenApp/OutsideDestroy.hpp"

namespace kavri {

namespace {

constexpr int textWidth = 300;
constexpr int iconSize = 48;

}  // namespace

void bringToFront(QWidget* window, const QString& activationToken) {
  ActivationToken::activate(window, activationToken);
}

AlertDialog::AlertDialog(QWidget* parent)
    : QDialog(parent),
      icon_(new QLabel(this)),
      message_(new QLabel(this)),
      informative_(new QLabel(this)),
      column_(new QVBoxLayout()),
      buttonRow_(new QHBoxLayout()) {
  setModal(true);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 16);
  outer->setSpacing(16);
  icon_->setFixedSize(iconSize, iconSize);
  icon_->setAlignment(Qt::AlignTop);
  outer->addWidget(icon_, 0, Qt::AlignTop);

  column_->setSpacing(8);
  QFont bold = message_->font();
  bold.setBold(true);
  message_->setFont(bold);
  message_->setWordWrap(true);
  message_->setMinimumWidth(textWidth);
  // Plain text shows markup in a message literally instead of rendering it.
  message_->setTextFormat(Qt::PlainText);
  informative_->setWordWrap(true);
  informative_->setMinimumWidth(textWidth);
  informative_->setTextFormat(Qt::PlainText);
  informative_->hide();
  column_->addWidget(message_);
  column_->addWidget(informative_);
  column_->addSpacing(4);
  buttonRow_->addStretch(1);
  buttonRow_->setSpacing(8);
  column_->addLayout(buttonRow_);
  outer->addLayout(column_, 1);
  // The window follows its contents' size hint, so it resizes when the informative text or an
  // accessory comes or goes, and the user cannot resize it.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  setStyle(Style::warning);
}

void AlertDialog::setStyle(Style style) {
  style_ = style;
  QStyle::StandardPixmap pixmap = QStyle::SP_MessageBoxWarning;
  switch (style) {
    case Style::informational:
      pixmap = QStyle::SP_MessageBoxInformation;
      break;
    case Style::warning:
      pixmap = QStyle::SP_MessageBoxWarning;
      break;
    case Style::critical:
      pixmap = QStyle::SP_MessageBoxCritical;
      break;
  }
  icon_->setPixmap(QApplication::style()->standardIcon(pixmap).pixmap(iconSize, iconSize));
}

void AlertDialog::setMessageText(const QString& text) {
  message_->setText(text);
  setWindowTitle(text);
}

QString AlertDialog::messageText() const { return message_->text(); }

void AlertDialog::setInformativeText(const QString& text) {
  informative_->setText(text);
  informative_->setVisible(!text.isEmpty());
}

QString AlertDialog::informativeText() const { return informative_->text(); }

void AlertDialog::setAccessoryView(QWidget* view) {
  if (accessory_) {
    column_->removeWidget(accessory_);
    accessory_->deleteLater();
  }
  // A null view only removes the current one.
  accessory_ = view;
  if (view) {
    view->setParent(this);
    // Below the texts, above the spacing and the buttons.
    column_->insertWidget(2, view);
  }
}

QPushButton* AlertDialog::addButton(const QString& title) {
  auto* button = new QPushButton(title, this);
  // The index taken before appending fixes the code: the third button gets 2 and answers 1002.
  // Inserting at 1, just after the stretch, yields stretch, third, second, first.
  const int index = static_cast<int>(buttons_.size());
  buttons_.append(button);
  actions_.append(std::function<void()>());
  // The first button sits rightmost, the others to its left in order.
  buttonRow_->insertWidget(1, button);
  if (index == 0) {
    button->setDefault(true);
    button->setAutoDefault(true);
  } else {
    button->setAutoDefault(false);
  }
  // The first "Cancel" wins, and an escape button set earlier is kept.
  if (!escape_ && title == QStringLiteral("Cancel")) escape_ = button;
  connect(button, &QPushButton::clicked, this, [this, index] {
    if (actions_[index]) {
      actions_[index]();
    } else {
      done(firstButton + index);
    }
  });
  return button;
}

// A button with an action no longer ends the dialog, so the action must do that itself. An empty
// function restores the code, and an index without a button is ignored.
void AlertDialog::setButtonAction(int index, std::function<void()> action) {
  if (index >= 0 && index < actions_.size()) actions_[index] = std::move(action);
}

void AlertDialog::activate() { bringToFront(this); }

int AlertDialog::runModal() {
  setWindowModality(Qt::ApplicationModal);
  // exec() blocks, so activation is queued to run inside its loop, once the window is shown.
  QTimer::singleShot(0, this, [this] { activate(); });
  const ModalRuns::Scope run;
  return exec();
}

void AlertDialog::openModal() {
  setWindowModality(Qt::ApplicationModal);
  open();
  activate();
}

void AlertDialog::abort() {
  done(abortResponse);
}

void AlertDialog::pressEscape() {
  if (escape_) return escape_->click();
  // An alert with one button has nothing to decide: Escape ends it.
  const auto all = buttons();
  if (all.size() == 1) all.first()->click();
}

// QDialog calls this on Escape; without the override the run would end with Rejected, which is no
// button's code.
void AlertDialog::reject() { pressEscape(); }

void AlertDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window another program destroyed answers nothing: its run ends as
  // one ended from outside, never as a button.
  OutsideDestroy::watch(this, [this] {
    // A dialog already hidden has its result, which must not be overwritten.
    if (isVisible()) abort();
  });
  if (initialFocus_) initialFocus_->setFocus(Qt::OtherFocusReason);
}

void AlertDialog::closeEvent(QCloseEvent* event) {
  // The window stays open unless the pressed button ends it.
  event->ignore();
  pressEscape();
}

}  // namespace kavri
