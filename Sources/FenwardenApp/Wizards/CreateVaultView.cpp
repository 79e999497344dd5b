// The create-drive wizard's frame, its first two steps (key check and PIN
// choice, then creation) and the drive it holds; the recovery step is in
// CreateVaultRecovery.cpp.
#include "FenwardenApp/Wizards/CreateVaultView.hpp"

#include <QCloseEvent>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/SecretText.hpp"
#include "FenwardenApp/Wizards/CreateVaultRules.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardSpinner.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"

namespace kavri {

namespace {

constexpr int totalSteps = 3;

QString messageOf(std::exception_ptr error) {
  return QString::fromStdString(UserFacingMessage::text(std::move(error)));
}

// Overwrites a text the user typed before it is dropped; Qt's own copies in
// the fields are beyond reach, ours are not.
void wipe(QString& text) {
  // The fill must come before clear(), which gives up the buffer and leaves nothing to overwrite.
  text.fill(QChar(u'\0'));
  text.clear();
}

// The layout makes each item a child of the returned widget, so they are deleted with it; the
// returned widget itself has no parent yet.
QWidget* column(int spacing, const std::vector<QWidget*>& items, Qt::Alignment alignment = {}) {
  auto* widget = new QWidget;
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* item : items) layout->addWidget(item, 0, alignment);
  return widget;
}

}  // namespace

// clipboard_ is built from services_, so services_ must stay declared before it: members are
// initialised in declaration order, not in the order of this list. The body then fills in the
// services left unset before it draws the first step.
CreateVaultView::CreateVaultView(std::shared_ptr<VaultRegistry> registry, std::function<void()> onClose,
                                 std::function<bool()> isOpen, Services services, QWidget* parent)
    : WizardWindow(title, parent),
      registry_(std::move(registry)),
      onClose_(std::move(onClose)),
      isOpen_(std::move(isOpen)),
      services_(std::move(services)),
      clipboard_(services_.clipboard) {
  if (!services_.keyProvider) {
    // The factory is copied into the closure, which therefore needs neither the wizard nor the
    // registry. The inner function answers every PIN question with none.
    services_.keyProvider = [factory = registry_->parts().keyProvider] {
      return factory([] { return std::optional<SecureBytes>(); });
    };
  }
  if (!services_.vaultDirectory) services_.vaultDirectory = [] { return VaultRegistry::defaultVaultDirectory(); };
  if (!services_.confirmRecoverySaved) {
    services_.confirmRecoverySaved = [this] {
      auto alert = ConfirmDialog::makeRichAlert(
          savedQuestion, AlertDialog::Style::informational,
          {{ConfirmDialog::Style::note, savedNote},
           {ConfirmDialog::Style::body, savedBody},
           {ConfirmDialog::Style::bold, savedBold}},
          340, {doneTitle, notYetTitle});
      // The question is this wizard's: it ends with it, and then it is
      // deleted as the wizard's child, not a second time here.
      alert->setParent(this, alert->windowFlags());
      // The wizard can be deleted while runModal waits, and the alert, its child, goes with it.
      // The pointer then reads null, release() keeps the alert from being deleted twice, and the
      // path returns without touching `this`, which is gone as well.
      const QPointer<AlertDialog> question(alert.get());
      const int answer = alert->runModal();
      if (!question) {
        (void)alert.release();
        return false;
      }
      return answer == AlertDialog::firstButton;
    };
  }
  if (!services_.pickChallenge) {
    services_.pickChallenge = [](std::size_t count) {
      // bounded() excludes its limit, so 24 words give a position from 0 to 23.
      return static_cast<std::size_t>(QRandomGenerator::system()->bounded(static_cast<quint64>(count)));
    };
  }
  copyTimer_ = new QTimer(this);
  copyTimer_->setSingleShot(true);
  copyTimer_->setInterval(copyFeedbackMs);
  connect(copyTimer_, &QTimer::timeout, this, [this] {
    copied_ = false;
    updateCopyButton();
  });
  redraw();
}

CreateVaultView::CreateVaultView(std::shared_ptr<VaultRegistry> registry, std::function<void()> onClose,
                                 std::function<bool()> isOpen, QWidget* parent)
    : CreateVaultView(std::move(registry), std::move(onClose), std::move(isOpen), Services{}, parent) {}

CreateVaultView::~CreateVaultView() {
  // A wizard can be deleted without a close event, so what closeEvent clears is cleared here too,
  // along with what only the wizard's end drops: the pending drive, the words and the typed PINs.
  discardOwnPending();
  clipboard_.clearIfOurs();
  forgetAnswer();
  wipeWords();
  wipe(pin1_);
  wipe(pin2_);
}

// Having a token is not enough, since it stays set until this wizard resets it; the registry
// decides whether the drive is still pending.
bool CreateVaultView::holdsPendingDrive() const { return token_ && registry_->holdsPendingCreate(*token_); }

void CreateVaultView::discardOwnPending() {
  if (!token_) return;
  registry_->discardPendingCreate(*token_);
  // Forgetting the token makes a second call do nothing, as when the host discards the drive first
  // and the destructor follows.
  token_.reset();
}

void CreateVaultView::closeEvent(QCloseEvent* event) {
  // The wizard ends with its window: what it copied goes with it. The drive
  // it holds is the host's to discard, after it asked.
  WizardWindow::closeEvent(event);
  // A refused close leaves the window in use, so the copied phrase and the typed answer must stay.
  if (!event->isAccepted()) return;
  clipboard_.clearIfOurs();
  forgetAnswer();
}

void CreateVaultView::hideEvent(QHideEvent* event) {
  // Hosted in a menu window, the wizard gets no close event when that window
  // closes, only this: what it copied goes with the window all the same.
  WizardWindow::hideEvent(event);
  clipboard_.clearIfOurs();
}

void CreateVaultView::closeWindow() {
  if (onClose_) onClose_();
}

QLineEdit* CreateVaultView::newPINField() const { return pin1Field_; }
QLineEdit* CreateVaultView::confirmPINField() const { return pin2Field_; }
QLineEdit* CreateVaultView::answerField() const { return answerField_; }
QPushButton* CreateVaultView::copyButton() const { return copyButton_; }

QPushButton* CreateVaultView::button(const QString& buttonTitle) const {
  if (!step()) return nullptr;
  for (auto* candidate : step()->findChildren<QPushButton*>()) {
    if (candidate->text() == buttonTitle) return candidate;
  }
  return nullptr;
}

// --- Steps ------------------------------------------------------------------

void CreateVaultView::redraw() {
  // These widgets belong to the step being replaced, and only the step that has them sets them
  // again. Every redraw builds its step anew, so whatever must survive one has to live in a
  // member, as pin1_ and touchStep_ do.
  pin1Field_ = nullptr;
  pin2Field_ = nullptr;
  answerField_ = nullptr;
  copyButton_ = nullptr;
  switch (phase_) {
    case Phase::form: return void(formStep());
    case Phase::checking: return void(checkingStep());
    case Phase::choosePIN: return void(choosePINStep());
    case Phase::setPIN: return void(setPINStep());
    case Phase::settingPIN: return void(settingPINStep());
    case Phase::working: return void(workingStep());
    case Phase::recovery: return void(recoveryStep());
  }
}

WizardScaffold* CreateVaultView::scaffold(const QString& icon, const QString& stepTitle, int step, QWidget* content,
                                          const std::vector<QWidget*>& footer) {
  auto* frame = new WizardScaffold(icon, stepTitle, std::nullopt, step, totalSteps, content, footer);
  // The main button is recognised by the property that primary() sets, so callers pass just a list
  // of widgets. Steps with an empty footer leave it null.
  QPushButton* main = nullptr;
  for (QWidget* item : footer) {
    if (item->property("kavriPrimary").toBool()) main = qobject_cast<QPushButton*>(item);
  }
  showStep(frame, main);
  return frame;
}

QPushButton* CreateVaultView::secondary(const QString& buttonTitle, std::function<void()> action) {
  auto* button = kavriSecondaryAction(new QPushButton(buttonTitle));
  // With the wizard as context object the connection ends when the wizard does, so an action that
  // captured `this` cannot run after it.
  connect(button, &QPushButton::clicked, this, std::move(action));
  return button;
}

QPushButton* CreateVaultView::primary(const QString& buttonTitle, std::function<void()> action) {
  auto* button = kavriPrimaryAction(new QPushButton(buttonTitle));
  button->setProperty("kavriPrimary", true);
  connect(button, &QPushButton::clicked, this, std::move(action));
  return button;
}

QLabel* CreateVaultView::errorLine(const QString& text, const QString& name, const QFont& font) {
  auto* label = kavriErrorText(text, font);
  label->setObjectName(name);
  return label;
}

WizardScaffold* CreateVaultView::formStep() {
  std::vector<QWidget*> items{kavriBodyText(new QLabel(formText))};
  // Both a failed key check and a failed creation come back to this step, and their message is
  // shown here.
  if (error_) items.push_back(errorLine(*error_, QStringLiteral("errorLine"), AppFont::callout()));
  return scaffold(QStringLiteral("externaldrive.badge.plus"), formTitle, 1, column(10, items),
                  {secondary(cancelTitle, [this] { closeWindow(); }), primary(createTitle, [this] { check(); })});
}

WizardScaffold* CreateVaultView::checkingStep() {
  // The empty footer leaves no button that could start a second check while the key is being
  // asked.
  return scaffold(QStringLiteral("externaldrive.badge.plus"), checkingTitle, 1, new WizardSpinner(checkingText), {});
}

WizardScaffold* CreateVaultView::choosePINStep() {
  std::vector<QWidget*> items{kavriBodyText(new QLabel(choosePINText))};
  if (error_) items.push_back(errorLine(*error_, QStringLiteral("errorLine"), AppFont::callout()));
  return scaffold(QStringLiteral("lock.shield"), choosePINTitle, 1, column(10, items),
                  {secondary(cancelTitle, [this] { closeWindow(); }),
                   secondary(withoutPINTitle, [this] { start(false); }), primary(usePINTitle, [this] {
                     // A key without a PIN must be given one before a drive can require it; with
                     // any other policy creation starts at once.
                     if (keyPolicy_ == PINPolicy::none) {
                       phase_ = Phase::setPIN;
                       redraw();
                     } else {
                       start(true);
                     }
                   })});
}

WizardScaffold* CreateVaultView::setPINStep() {
  auto makeField = [](const QString& placeholder, const QString& text, QString& state) {
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    // The text is set before the signal is connected, so filling the field does not write back to
    // its source. From then on each edit is mirrored into pin1_ or pin2_, which is how the entries
    // survive a redraw after a rejected PIN.
    field->setText(text);
    SecretText::refuseNUL(field);
    QObject::connect(field, &QLineEdit::textChanged, field, [&state](const QString& now) { state = now; });
    return field;
  };
  pin1Field_ = makeField(newPINPlaceholder, pin1_, pin1_);
  pin2Field_ = makeField(confirmPINPlaceholder, pin2_, pin2_);
  pin1Field_->setObjectName(QStringLiteral("newPIN"));
  pin2Field_->setObjectName(QStringLiteral("confirmPIN"));
  // A minimum of 4 gives "at least 4" and recommends 8; a minimum of 10 gives 10 for both.
  std::vector<QWidget*> items{kavriBodyText(new QLabel(setPINText)), pin1Field_, pin2Field_,
                              kavriNoteText(new QLabel(setPINNote.arg(minPINLength_).arg(std::max(8, minPINLength_))))};
  if (error_) items.push_back(errorLine(*error_, QStringLiteral("errorLine"), AppFont::callout()));
  QLineEdit* first = pin1Field_;
  auto* frame = scaffold(QStringLiteral("lock.shield"), setPINTitle, 1, column(10, items),
                         {secondary(cancelTitle,
                                    [this] {
                                      // Cancel goes back one step here instead of closing the
                                      // window. pin1_ and pin2_ are kept, so returning to this
                                      // step shows them again.
                                      phase_ = Phase::choosePIN;
                                      redraw();
                                    }),
                          primary(setPINButtonTitle, [this] { applyPIN(); })});
  first->setFocus();
  return frame;
}

WizardScaffold* CreateVaultView::settingPINStep() {
  return scaffold(QStringLiteral("lock.shield"), setPINTitle, 1, new WizardSpinner(settingPINText), {});
}

WizardScaffold* CreateVaultView::workingStep() {
  auto* note = new QLabel(workingNote);
  note->setObjectName(QStringLiteral("workingNote"));
  note->setFont(AppFont::note());
  note->setAlignment(Qt::AlignHCenter);
  QPalette palette = note->palette();
  palette.setColor(QPalette::WindowText, WizardStyle::secondaryForeground(palette));
  note->setPalette(palette);
  WizardStyle::fixedSizeVertically(note);
  // Built again for each touch reported by the creation: touchStep_ 2 reads "touch 2 of 2".
  auto* content = column(10, {new WizardSpinner(workingText.arg(touchStep_)), note});
  return scaffold(QStringLiteral("hand.tap.fill"), workingTitle, 2, content, {});
}

// --- Work -------------------------------------------------------------------

void CreateVaultView::check() {
  // Asks the key two questions in turn, the minimum length only after the policy has arrived. Both
  // callbacks hold the wizard through a QPointer, because it may be deleted while the key is still
  // answering.
  error_.reset();
  phase_ = Phase::checking;
  redraw();
  const WeakExecutor main(registry_->parts().executor);
  QPointer<CreateVaultView> self(this);
  services_.keyProvider()->keyPINPolicy(main, [self, main](Outcome<PINPolicy> policy) {
    if (!self) return;
    if (!policy) {
      self->error_ = messageOf(policy.error());
      self->phase_ = Phase::form;
      return self->redraw();
    }
    self->keyPolicy_ = policy.value();
    self->services_.keyProvider()->minimumPINLength(main, [self](Outcome<int> length) {
      if (!self) return;
      // A failure here does not stop the wizard: it goes on with 4, the value the member also
      // starts with.
      self->minPINLength_ = length ? length.value() : 4;
      // A key that requires its PIN leaves nothing to choose, so the choice step is skipped.
      if (self->keyPolicy_ == PINPolicy::required) return self->start(true);
      self->phase_ = Phase::choosePIN;
      self->redraw();
    });
  });
}

void CreateVaultView::applyPIN() {
  error_.reset();
  // Checked before anything is wiped, so after a refusal both fields still hold what was typed and
  // can be corrected.
  if (auto broken = CreateVaultRules::newPINError(pin1_, pin2_, minPINLength_)) {
    error_ = *broken;
    return redraw();
  }
  QByteArray typed = pin1_.toUtf8();
  SecureBytes pin(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(typed.constData()),
                                                static_cast<std::size_t>(typed.size())));
  // The typed PIN is wiped in each form it took here, but only once its bytes are in `pin`. The
  // wipe also precedes the redraw, so if the key refuses the PIN, the fields come back empty.
  secureWipe(typed.data(), static_cast<std::size_t>(typed.size()));
  wipe(pin1_);
  wipe(pin2_);
  phase_ = Phase::settingPIN;
  redraw();
  QPointer<CreateVaultView> self(this);
  services_.keyProvider()->setPIN(pin, std::nullopt, WeakExecutor(registry_->parts().executor),
                                  [self, pin](Outcome<void> set) {
                                    if (self) {
                                      if (set) {
                                        self->start(true);
                                      } else {
                                        self->error_ = messageOf(set.error());
                                        self->phase_ = Phase::setPIN;
                                        self->redraw();
                                      }
                                    }
                                    // Stands outside the test of `self`, so the PIN is wiped after
                                    // success, after failure and when the wizard is gone.
                                    pin.zeroize();
                                  });
}

void CreateVaultView::start(bool requirePIN) {
  phase_ = Phase::working;
  // Creation can be tried again after a failure, so the count must go back to the first touch.
  touchStep_ = 1;
  redraw();
  QPointer<CreateVaultView> self(this);
  // The result may arrive after the wizard is gone, and its drive must still be discarded then. A
  // weak pointer allows that without the callback keeping the registry alive.
  std::weak_ptr<VaultRegistry> weakRegistry = registry_;
  registry_->createVault(
      requirePIN, services_.vaultDirectory(),
      [self](int touch) {
        // A touch reported after the phase has moved on is dropped; otherwise it would redraw a
        // step that does not show it.
        if (!self || self->phase_ != Phase::working) return;
        self->touchStep_ = touch;
        self->redraw();
      },
      [self, weakRegistry](Outcome<VaultRegistry::CreatedVault> created) {
        if (!created) {
          if (!self) return;
          const auto failure = created.errorAs<FenwardenError>();
          // Cancelling is the user's own choice, so the form returns without an error line.
          if (failure && failure->is(FenwardenError::Code::cancelled)) {
            self->error_.reset();
          } else {
            self->error_ = messageOf(created.error());
          }
          self->phase_ = Phase::form;
          return self->redraw();
        }
        VaultRegistry::CreatedVault made = std::move(created).value();
        // Nobody can see this drive's phrase any more: it must not stay.
        if (!self || !self->isOpen_ || !self->isOpen_()) {
          // The words arrive as plain strings and are overwritten before they are dropped. An
          // unset isOpen_ counts as a closed window, so a host that passes none never gets to the
          // recovery step this way.
          for (auto& word : made.words) secureWipe(word.data(), word.size());
          if (auto registry = weakRegistry.lock()) registry->discardPendingCreate(made.token);
          return;
        }
        // Stored before the phrase is shown, so from here on discardOwnPending() and the
        // destructor can delete the drive.
        self->token_ = made.token;
        self->keep(std::move(made.words));
      });
}

void CreateVaultView::keep(std::vector<std::string> words) {
  // Old words go first, so a second call replaces the phrase instead of adding to it.
  wipeWords();
  for (auto& word : words) {
    // Empty words are skipped, so wordCount() can be smaller than the list passed in. Each source
    // string is wiped right after its turn; the list was taken by value, so a caller that passed a
    // copy keeps its own.
    if (!word.empty()) words_.push_back(SecureBytes::fromText(word));
    secureWipe(word.data(), word.size());
  }
  prepareQuiz();
  phase_ = Phase::recovery;
  redraw();
}

void CreateVaultView::wipeWords() {
  // Zeroed while still reachable: after clear() words_ no longer leads to the buffers.
  for (const SecureBytes& word : words_) word.zeroize();
  words_.clear();
}

void CreateVaultView::showPhaseForPreview(Phase phase, const std::vector<std::string>& words) {
  // The recovery step needs its words and quiz as well as the phase, so it goes through keep(). No
  // token is set, so previewing a phrase creates no pending drive.
  if (phase == Phase::recovery) {
    keep(words);
    return;
  }
  phase_ = phase;
  redraw();
}

}  // namespace kavri
