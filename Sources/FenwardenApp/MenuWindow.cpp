#include "FenwardenApp/MenuWindow.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/ModalRuns.hpp"
#include "FenwardenApp/ScreenFit.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

namespace {

bool fixedSize(const QWidget* widget) { return widget->minimumSize() == widget->maximumSize(); }

}  // namespace

MenuWindow::MenuWindow(const QString& title, QWidget* parent) : QDialog(parent), scroll_(new FittingScroll(this)) {
  setWindowTitle(title);
  setModal(false);
  // Titled and closable only: no resizing, no minimising.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The window takes the content's fitting size itself (setFixedSize).
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->addWidget(scroll_);
}

void MenuWindow::setContent(QWidget* content) {
  if (content && content->isWindow()) content->setWindowFlags(Qt::Widget);
  if (QWidget* before = scroll_->exchange(content)) {
    before->removeEventFilter(this);
    endQuestionsOf(before);
    // The old wizard may be inside one of its own handlers right now, or
    // waiting for a modal alert of its own to return.
    ModalRuns::deleteWhenIdle(before);
    content_ = nullptr;
    emit contentReplaced();
  }
  content_ = content;
  if (!content) return;
  content->installEventFilter(this);
  // A content whose texts change height says so; one of fixed size (a
  // wizard window) is seen resizing itself.
  if (content->metaObject()->indexOfSignal("fittingSizeChanged()") >= 0) {
    connect(content, SIGNAL(fittingSizeChanged()), this, SLOT(fitToContent()));
  }
  fitToContent();
}

void MenuWindow::fitToContent() {
  if (!content_) return;
  QSize size;
  if (fixedSize(content_)) {
    size = content_->minimumSize();
  } else if (content_->minimumWidth() > 0) {
    size = WizardStyle::fittingSize(content_);
  } else {
    size = content_->sizeHint();
  }
  scroll_->fit(this, size);
}

void MenuWindow::centre() {
  const QScreen* screen = isVisible() ? this->screen() : QApplication::primaryScreen();
  if (screen) move(screen->availableGeometry().center() - rect().center());
}

void MenuWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Sized before the desktop said what its decorations take: sized again
  // once it has, and kept on screen.
  QMetaObject::invokeMethod(this, &MenuWindow::fitToContent, Qt::QueuedConnection);
}

void MenuWindow::closeWithoutAsking() {
  if (!isVisible()) return;
  quietClose_ = true;
  close();
  quietClose_ = false;
}

bool MenuWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && event->type() == QEvent::Resize && fixedSize(content_)) fitToContent();
  return QDialog::eventFilter(watched, event);
}

void MenuWindow::closeEvent(QCloseEvent* event) {
  if (!quietClose_ && shouldClose && !shouldClose()) {
    event->ignore();
    return;
  }
  event->accept();
  if (content_) endQuestionsOf(content_);
  if (willClose) willClose();
}

void MenuWindow::endQuestionsOf(QWidget* content) {
  // A question a wizard put up belongs to it: answered after the wizard
  // gave way, it would act for a wizard the user no longer sees.
  for (auto* question : content->findChildren<AlertDialog*>()) {
    if (question->isVisible()) question->abort();
  }
}

void MenuWindow::keyPressEvent(QKeyEvent* event) {
  // A half-done wizard is never lost to a stray Escape; a step with nothing
  // left to do ends with it.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    if (escapeCloses) {
      close();
      return;
    }
    QList<QPushButton*> shown;
    if (content_) {
      for (auto* button : content_->findChildren<QPushButton*>()) {
        if (button->isVisible() && button->isEnabled()) shown << button;
      }
    }
    if (shown.size() == 1 && (shown[0]->text() == QStringLiteral("Close") || shown[0]->text() == QStringLiteral("OK"))) {
      shown[0]->click();
    }
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace kavri
