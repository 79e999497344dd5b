#include "FenwardenApp/Wizards/WelcomeView.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/LaunchAtLogin.hpp"
#include "FenwardenApp/ScreenFit.hpp"
#include "FenwardenApp/Wizards/MenuBarHint.hpp"
#include "FenwardenApp/Wizards/SymbolImage.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

namespace {

constexpr int iconSize = 48;

// The application's icon; a lock on the accent while the program carries
// none (an uninstalled build).
QPixmap applicationIcon(qreal ratio) {
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) return icon.pixmap(QSize(iconSize, iconSize), ratio);
  // Inset like a desktop's application icons, which leave a margin.
  QPixmap canvas(QSize(iconSize, iconSize) * ratio);
  canvas.setDevicePixelRatio(ratio);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.drawPixmap(QPointF(2, 2), SymbolImage::accentTile(QStringLiteral("lock.fill"), iconSize - 4, 24, 10, ratio));
  return canvas;
}

// A button keeps the size its title needs; the row's spacer takes the rest.
QPushButton* atIdealSize(QPushButton* button) {
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

}  // namespace

WelcomeView::WelcomeView(std::function<void()> onCreateVault, std::function<void()> onAddExisting,
                         std::function<void()> onClose, QWidget* parent)
    : QWidget(parent) {
  setFont(AppFont::body());
  WizardStyle::applyAccent(this);
  setFixedWidth(viewWidth);

  auto* column = new QVBoxLayout(this);
  column->setSpacing(18);
  column->setContentsMargins(24, 24, 24, 24);

  hint_ = new MenuBarHint(this);
  column->addWidget(hint_);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  auto* icon = new QLabel(this);
  icon->setFixedSize(iconSize, iconSize);
  icon->setPixmap(applicationIcon(devicePixelRatioF()));
  header->addWidget(icon, 0, Qt::AlignVCenter);
  auto* titleColumn = new QVBoxLayout;
  titleColumn->setSpacing(2);
  heading_ = new QLabel(heading, this);
  heading_->setFont(AppFont::title());
  WizardStyle::fixedSizeVertically(heading_);
  titleColumn->addWidget(heading_);
  header->addLayout(titleColumn, 1);
  column->addLayout(header);

  explanation_ = kavriBodyText(new QLabel(explanation, this));
  column->addWidget(explanation_);

  auto* loginGroup = new QVBoxLayout;
  loginGroup->setSpacing(4);
  toggle_ = new QCheckBox(toggleTitle, this);
  // The initial state is read before the handler is connected, so showing
  // the window never touches the login item.
  toggle_->setChecked(LaunchAtLogin::isEnabled());
  loginGroup->addWidget(toggle_);
  failureNote_ = new QLabel(toggleFailure, this);
  failureNote_->setFont(AppFont::note());
  QPalette red = failureNote_->palette();
  red.setColor(QPalette::WindowText, QColor(Qt::red));
  failureNote_->setPalette(red);
  WizardStyle::fixedSizeVertically(failureNote_);
  failureNote_->hide();
  loginGroup->addWidget(failureNote_);
  column->addLayout(loginGroup);
  connect(toggle_, &QCheckBox::toggled, this, &WelcomeView::launchToggled);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  addExisting_ = atIdealSize(kavriSecondaryAction(new QPushButton(addExistingTitle, this)));
  close_ = atIdealSize(kavriSecondaryAction(new QPushButton(closeTitle, this)));
  create_ = atIdealSize(kavriPrimaryAction(new QPushButton(createTitle, this)));
  buttons->addWidget(addExisting_);
  buttons->addSpacerItem(new QSpacerItem(16, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
  buttons->addWidget(close_);
  buttons->addWidget(create_);
  column->addLayout(buttons);

  connect(addExisting_, &QPushButton::clicked, this, [run = std::move(onAddExisting)] {
    if (run) run();
  });
  connect(close_, &QPushButton::clicked, this, [run = std::move(onClose)] {
    if (run) run();
  });
  connect(create_, &QPushButton::clicked, this, [run = std::move(onCreateVault)] {
    if (run) run();
  });
}

bool WelcomeView::launchAtLogin() const { return toggle_->isChecked(); }

void WelcomeView::launchToggled(bool enabled) {
  if (LaunchAtLogin::set(enabled)) {
    launchToggleFailed_ = false;
    if (!failureNote_->isHidden()) {
      failureNote_->hide();
      emit fittingSizeChanged();
    }
    return;
  }
  // Show the login item's unchanged state; the revert is not a new change
  // and must not try the login item again.
  {
    const QSignalBlocker blocker(toggle_);
    toggle_->setChecked(!enabled);
  }
  launchToggleFailed_ = true;
  failureNote_->show();
  emit fittingSizeChanged();
}

WelcomeWindow::WelcomeWindow(Actions actions, QWidget* parent) : QDialog(parent) {
  setWindowTitle(title);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The window takes the column's fitting size itself (setFixedSize).
  layout->setSizeConstraint(QLayout::SetNoConstraint);

  // Each action runs after the window is closed; the window may be deleted
  // on close, so the actions are copied into the closures.
  QPointer<WelcomeWindow> self(this);
  auto closeThen = [self](std::function<void()> action) {
    return [self, action = std::move(action)] {
      if (self) self->close();
      if (action) action();
    };
  };
  auto* scroll = new FittingScroll(this);
  layout->addWidget(scroll);
  view_ = new WelcomeView(closeThen(std::move(actions.openCreateVaultWizard)),
                          closeThen(std::move(actions.addExistingVault)), closeThen(nullptr));
  scroll->exchange(view_);
  view_->createButton()->setDefault(true);
  scroll->fit(this, WizardStyle::fittingSize(view_));
  connect(view_, &WelcomeView::fittingSizeChanged, this,
          [this, scroll] { scroll->fit(this, WizardStyle::fittingSize(view_)); });
  if (const QScreen* screen = QApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

}  // namespace kavri
