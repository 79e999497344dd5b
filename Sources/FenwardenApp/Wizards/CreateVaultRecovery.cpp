// The create-drive wizard's last step: the recovery phrase, its copy to the
// clipboard, the one-word quiz and the confirmation that commits the drive.
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/SecretText.hpp"
#include "FenwardenApp/Wizards/CreateVaultRules.hpp"
#include "FenwardenApp/Wizards/CreateVaultView.hpp"
#include "FenwardenApp/Wizards/PhraseGrid.hpp"
#include "FenwardenApp/Wizards/SymbolImage.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"

namespace kavri {

void CreateVaultView::prepareQuiz() {
  challengeIndices_.clear();
  if (!words_.empty()) challengeIndices_.push_back(services_.pickChallenge(words_.size()) % words_.size());
  answers_.assign(1, QString());
  recoveryWrong_ = false;
}

WizardScaffold* CreateVaultView::recoveryStep() {
  auto* frame = scaffold(QStringLiteral("key.horizontal.fill"), recoveryTitle, 3, recoveryContent(),
                         {primary(finishTitle, [this] { verifyRecovery(); })});
  return frame;
}

QWidget* CreateVaultView::recoveryContent() {
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(12);
  stack->addWidget(kavriBodyText(new QLabel(recoveryText)));
  stack->addWidget(wordGrid());

  copyButton_ = new QPushButton;
  copyButton_->setObjectName(QStringLiteral("copyPhrase"));
  copyButton_->setFlat(true);
  copyButton_->setFont(AppFont::note());
  copyButton_->setMinimumWidth(120);
  copyButton_->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; padding: 0; }"));
  connect(copyButton_, &QPushButton::clicked, this, [this] { copyPhrase(); });
  updateCopyButton();
  stack->addWidget(copyButton_, 0, Qt::AlignLeft);

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);
  stack->addWidget(divider);

  auto* heading = new QLabel(verifyHeading);
  QFont bold = AppFont::callout();
  bold.setBold(true);
  heading->setFont(bold);
  stack->addWidget(heading);

  // One quiz row, for row 0.
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  const int asked = challengeIndices_.empty() ? 0 : static_cast<int>(challengeIndices_[0]) + 1;
  auto* label = new QLabel(quizLabel.arg(asked));
  label->setObjectName(QStringLiteral("quizLabel"));
  label->setFixedWidth(105);
  row->addWidget(label, 0, Qt::AlignVCenter);
  answerField_ = new QLineEdit;
  answerField_->setObjectName(QStringLiteral("quizAnswer"));
  // The answer is a word of the phrase. Typing grows the text in place up to
  // this size, so the field drops no shorter copies of it; an answer carried
  // over from the step before is copied in, not shared, and wiped.
  QString room;
  room.reserve(256);
  answerField_->setText(room);
  if (!answers_.empty()) {
    answerField_->insert(answers_[0]);
    SecretText::wipe(answers_[0]);
  }
  // The field draws its text through a copy it drops unwiped on every
  // change; holding that copy makes it ours to overwrite.
  connect(answerField_, &QLineEdit::textChanged, this, [this] { holdShownAnswer(); });
  holdShownAnswer();
  row->addWidget(answerField_, 1, Qt::AlignVCenter);
  stack->addLayout(row);

  if (recoveryWrong_) stack->addWidget(errorLine(wrongWord, QStringLiteral("quizWrong"), AppFont::note()));
  return content;
}

QWidget* CreateVaultView::wordGrid() {
  // Shares the words' buffers: wiping them empties the grid too.
  auto* panel = new PhraseGrid(words_);
  // The secondary colour at a tenth of its strength, under rounded corners.
  const QColor fill = WizardStyle::secondaryForeground(panel->palette());
  panel->setStyleSheet(QStringLiteral("QFrame#recoveryWords { background: rgba(%1, %2, %3, %4); border-radius: 8px; }")
                           .arg(fill.red())
                           .arg(fill.green())
                           .arg(fill.blue())
                           .arg(fill.alphaF() * 0.1));
  return panel;
}

void CreateVaultView::updateCopyButton() {
  if (!copyButton_) return;
  const QString symbol = copied_ ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc");
  const QColor colour = copyButton_->palette().color(QPalette::ButtonText);
  copyButton_->setIcon(QIcon(SymbolImage::pixmap(symbol, 14, QFont::Normal, colour, devicePixelRatioF())));
  copyButton_->setText(copied_ ? copiedTitle : copyTitle);
}

void CreateVaultView::copyPhrase() {
  auto text = CreateVaultRules::clipboardText(words_);
  if (!text || !clipboard_.copy(std::move(*text))) return;
  copied_ = true;
  ++copyFeedbackGeneration_;
  // A copy within the two seconds starts them again.
  copyTimer_->start();
  updateCopyButton();
}

void CreateVaultView::holdShownAnswer() {
  QString dropped = answerField_ ? answerField_->displayText() : QString();
  std::swap(dropped, shownAnswer_);
  SecretText::wipe(dropped);
}

void CreateVaultView::forgetShownField() {
  // setText, unlike clear, also drops the field's undo history.
  if (answerField_) SecretText::replaceField(answerField_, QString());
  SecretText::wipe(shownAnswer_);
}

void CreateVaultView::forgetAnswer() {
  forgetShownField();
  for (auto& answer : answers_) SecretText::wipe(answer);
}

void CreateVaultView::verifyRecovery() {
  for (std::size_t i = 0; i < challengeIndices_.size() && i < answers_.size(); ++i) {
    const std::size_t position = challengeIndices_[i];
    bool right = false;
    if (answerField_ && position < words_.size()) {
      const QString typed = answerField_->text();
      right = CreateVaultRules::answerMatches(typed, words_[position]);
    }
    if (!right) {
      // The answer goes to the next step's field as a copy of its own; the
      // old field's buffer is wiped before the step is replaced.
      if (answerField_) {
        const QString typed = answerField_->text();
        answers_[i] = QString(typed.constData(), typed.size());
      }
      forgetShownField();
      recoveryWrong_ = true;
      return redraw();
    }
  }
  QPointer<CreateVaultView> self(this);
  const bool saved = services_.confirmRecoverySaved();
  // While the alert ran, the window may have closed or taken a newer wizard:
  // this one then keeps nothing.
  if (!self || !isOpen_ || !isOpen_()) return;
  if (!saved) return;
  if (token_) {
    registry_->commitPendingCreate(*token_);
    token_.reset();
  }
  closeWindow();
}

}  // namespace kavri
