/*
 * Runs the add-key wizard as a state machine: setPhase() stores a phase and redraw() rebuilds the
 * step from the members, so whatever a step shows, such as a PIN error or the touch count, has to
 * be stored before the phase is set. A normal run proves a registered key, asks the new key about
 * its PIN, sets one if needed, then enrols it. Key work answers through callbacks that look the
 * wizard up with live() before touching it. Closing the window leads to goAway(), which drops the
 * typed PINs and cancels the addition in the registry.
 */
#include "FenwardenApp/Wizards/AddKeyView.hpp"

#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/SecretText.hpp"
#include "FenwardenApp/Wizards/CreateVaultRules.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardSpinner.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"
#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderStore.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/KeyErrors.hpp"
#include "RegistryKit/VaultItem.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

namespace {

constexpr int stepCount = 3;
// Stands in when the new key's minimum cannot be read; it equals the initial value of
// backupMinPINLength_.
constexpr int fallbackMinimumPINLength = 4;

using Self = QPointer<AddKeyView>;

// The errors of the add-key operations that carry their own text are shown
// as they are; every other goes through the product's fixed texts.
QString messageFor(const std::exception_ptr& error) {
  // A stored exception can only be sorted by type by rethrowing it. The pointer must hold one, as
  // rethrowing a null exception_ptr is undefined, so callers pass the error of an outcome that
  // failed.
  try {
    std::rethrow_exception(error);
  } catch (const DecoyPINConflictError& e) {
    return QString::fromUtf8(e.what());
  } catch (const KeyAlreadyRegisteredError& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QString::fromStdString(UserFacingMessage::text(std::current_exception()));
  }
}

// An error of another type gives false, so a caller can test for the codes it treats specially and
// leave the rest to messageFor().
template <class T>
bool failedWith(const Outcome<T>& outcome, FenwardenError::Code code) {
  const auto error = outcome.template errorAs<FenwardenError>();
  return error && error->is(code);
}

// The colour is derived from the label's own palette, and only the text role of a copy is changed,
// so the label's other colours stay as they were.
void paintSecondary(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, WizardStyle::secondaryForeground(palette));
  label->setPalette(palette);
}

QLabel* plainText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  WizardStyle::fixedSizeVertically(label);
  return label;
}

// Installs the layout on the widget, which then owns it. A widget can have only one layout, so
// each phase in content() calls this once.
QVBoxLayout* stack(QWidget* content, int spacing) {
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

// The PIN as the key gets it: its UTF-8 bytes, with the transient copy wiped.
SecureBytes pinBytes(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  SecureBytes pin = SecureBytes::fromText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
  return pin;
}

void wipe(QString& text) {
  secureWipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

}  // namespace

QString AddKeyView::keyCount(int n) {
  // Only 1 takes the singular: 0 gives "0 keys registered", 1 gives "1 key registered".
  return (n == 1 ? QStringLiteral("%1 key registered") : QStringLiteral("%1 keys registered")).arg(n);
}

QString AddKeyView::touchProgress(int step) {
  return QStringLiteral("Touch your key when it blinks (touch %1 of 2)").arg(step);
}

QString AddKeyView::pinNote(int minimumLength) {
  // The recommended length never falls below the required one: a minimum of 4 recommends 8, while
  // a minimum of 10 recommends 10.
  return QStringLiteral(u"Your PIN must be at least %1 characters long. We recommend using %2 characters for better "
                        u"security. It\u2019s stored on the KAVRI Key. If you forget it, you\u2019ll need to reset the "
                        u"key.")
      .arg(minimumLength)
      .arg(std::max(8, minimumLength));
}

QString AddKeyView::tooShort(int minimumLength) { return QStringLiteral("At least %1 characters.").arg(minimumLength); }

AddKeyView::AddKeyView(VaultItemPtr item, std::function<void()> onClose, Services services, QWidget* parent)
    : WizardWindow(title, parent), item_(std::move(item)), onClose_(std::move(onClose)), services_(std::move(services)) {
  // Only services the caller left empty get a default. This has to be finished before the
  // subscription below, because the first drawing already calls loadHeader.
  if (!services_.registry) services_.registry = VaultRegistry::shared();
  if (!services_.loadHeader) {
    services_.loadHeader = [](const VaultLayout& folder) { return HeaderStore::load(folder).header; };
  }
  // The defaults capture this shared pointer or a copied function instead of the wizard, so they
  // stay usable in work that outlives the window.
  const auto registry = services_.registry;
  // Without a registry this stays empty, which is why checkBackupKey() tests the registry before
  // it calls newKey.
  if (!services_.newKey && registry) {
    services_.newKey = [registry] {
      // The wizard's own key calls never ask for a PIN.
      return registry->parts().keyProvider([] { return std::optional<SecureBytes>(); });
    };
  }
  // Called from a worker thread by applyBackupPIN(), so it takes a copy of the registry's function
  // now and touches no member of the wizard later.
  if (!services_.matchesDecoy && registry) {
    services_.matchesDecoy = [matches = registry->parts().decoy.matches](const SecureBytes& pin,
                                                                         const std::filesystem::path& root) {
      // Only whether a key came back matters. The key itself is zeroized at once, and a registry
      // without a decoy test counts as no match.
      const auto key = matches ? matches(pin, root) : std::nullopt;
      if (key) key->zeroize();
      return key.has_value();
    };
  }
  // The first step counts the drive's keys: it follows the drive's changes.
  // Subscribing draws it the first time.
  itemWatch_ = item_->state.subscribe([this](const VaultState&) {
    // Later steps do not show the count, and rebuilding one of them on a drive change would, for
    // example, replace the PIN fields while the user types.
    if (phase_ == Phase::intro && !gone_) redraw();
  });
}

// Covers a wizard destroyed without a hide event; after one, goAway() returns at once.
AddKeyView::~AddKeyView() { goAway(); }

AddKeyView* AddKeyView::live(const QPointer<AddKeyView>& self) {
  // Two ways of being over are tested: the QPointer is null once the wizard is deleted, and gone_
  // marks one that still exists but whose window was closed.
  return self && !self->gone_ ? self.data() : nullptr;
}

WeakExecutor AddKeyView::executor() const {
  return services_.registry ? WeakExecutor(services_.registry->parts().executor) : WeakExecutor();
}

void AddKeyView::hideEvent(QHideEvent* event) {
  WizardWindow::hideEvent(event);
  // A minimised window is hidden by the system and still the wizard's.
  if (!event->spontaneous()) goAway();
}

void AddKeyView::goAway() {
  // Reached from both hideEvent() and the destructor. The flag is set before the cleanup, so the
  // registry is cancelled once and anything that answers meanwhile finds no live wizard.
  if (gone_) return;
  gone_ = true;
  itemWatch_.reset();
  clearPINs();
  // What the registry kept for this addition goes now; an enrolment still
  // waiting for a touch then writes nothing.
  if (services_.registry) services_.registry->addKeyCancel();
}

void AddKeyView::finish() {
  // Closing the window from here hides it, and that runs goAway(). Callers do nothing after this
  // call, since the callback may end the wizard.
  if (onClose_) onClose_();
}

void AddKeyView::setPhase(Phase phase) {
  // Setting the phase that is already current is meaningful: it rebuilds the step, which is how a
  // new PIN error appears under the fields.
  phase_ = phase;
  redraw();
}

void AddKeyView::fail(const QString& message) {
  // Stored first, because setPhase() draws the message straight away.
  failedMessage_ = message;
  setPhase(Phase::failed);
}

void AddKeyView::drawPhaseForPreview(Phase phase, const QString& message) {
  if (phase == Phase::failed) failedMessage_ = message;
  setPhase(phase);
}

void AddKeyView::clearPINs() {
  wipe(backupPin1_);
  wipe(backupPin2_);
  // The field pointers are null outside the PIN step, where only the stored strings need clearing.
  if (pin1Field_) pin1Field_->clear();
  if (pin2Field_) pin2Field_->clear();
}

// --- Steps -----------------------------------------------------------------

void AddKeyView::redraw() {
  QString icon;
  QString heading = title;
  // Several phases share one number, so the user sees three steps: proving the current key is 1,
  // everything done with the new key is 2, and the result is 3.
  std::optional<int> step = 1;
  QPushButton* main = nullptr;
  QPushButton* cancel = nullptr;
  // The action is a member function pointer connected with this as receiver, so the connection
  // ends with the wizard.
  auto mainButton = [&](const QString& text, void (AddKeyView::*action)()) {
    main = kavriPrimaryAction(new QPushButton(text));
    connect(main, &QPushButton::clicked, this, action);
  };
  auto cancelButton = [&] {
    cancel = kavriSecondaryAction(new QPushButton(QStringLiteral("Cancel")));
    connect(cancel, &QPushButton::clicked, this, &AddKeyView::finish);
  };
  switch (phase_) {
    case Phase::intro:
      icon = QStringLiteral("key.fill");
      cancelButton();
      mainButton(QStringLiteral("Continue"), &AddKeyView::unlockCurrent);
      break;
    // The phases that wait for a key or a worker create no buttons, so an operation cannot be
    // started twice from the window.
    case Phase::workingCurrent: icon = QStringLiteral("hand.tap.fill"); break;
    case Phase::insertBackup:
      icon = QStringLiteral("key.horizontal.fill");
      step = 2;
      cancelButton();
      mainButton(QStringLiteral("Continue"), &AddKeyView::checkBackupKey);
      break;
    case Phase::checkingBackup:
      icon = QStringLiteral("key.horizontal.fill");
      step = 2;
      break;
    case Phase::setBackupPIN:
      icon = QStringLiteral("lock.shield");
      heading = pinTitle;
      step = 2;
      cancelButton();
      mainButton(QStringLiteral("Set PIN"), &AddKeyView::applyBackupPIN);
      break;
    case Phase::settingBackupPIN:
      icon = QStringLiteral("lock.shield");
      heading = pinTitle;
      step = 2;
      break;
    case Phase::workingBackup:
      icon = QStringLiteral("hand.tap.fill");
      step = 2;
      break;
    case Phase::done:
      icon = QStringLiteral("checkmark.seal.fill");
      heading = doneTitle;
      step = 3;
      mainButton(QStringLiteral("Done"), &AddKeyView::finish);
      break;
    case Phase::failed:
      icon = QStringLiteral("exclamationmark.triangle.fill");
      heading = failedTitle;
      // A failure belongs to no step, so both the number and the total are left out.
      step.reset();
      mainButton(QStringLiteral("OK"), &AddKeyView::finish);
      break;
  }
  // Cancel goes in before the main button, and phases without buttons pass an empty footer.
  std::vector<QWidget*> footer;
  if (cancel != nullptr) footer.push_back(cancel);
  if (main != nullptr) footer.push_back(main);
  const std::optional<int> total = step ? std::optional<int>(stepCount) : std::nullopt;
  showStep(new WizardScaffold(icon, heading, std::nullopt, step, total, content(), footer), main);
  // content() has just set this pointer, so it is non-null only when the PIN step was drawn. Focus
  // is given after showStep() has put the new step in place.
  if (pin1Field_) pin1Field_->setFocus();
}

QWidget* AddKeyView::content() {
  // Reset before anything is built, so a step without PIN fields does not leave pointers to the
  // previous step's.
  pin1Field_ = nullptr;
  pin2Field_ = nullptr;
  auto* content = new QWidget;
  switch (phase_) {
    case Phase::intro: {
      int n = 1;
      try {
        // Read again on each drawing, so a change to the drive's keys shows up in the count.
        n = static_cast<int>(services_.loadHeader(item_->layout).fidoUnlockers().size());
      } catch (...) {
        n = 1;  // an unreadable header only changes the count
      }
      auto* column = stack(content, 8);
      column->addWidget(kavriNoteText(new QLabel(keyCount(n), content)));
      column->addWidget(kavriBodyText(new QLabel(explanation, content)));
      column->addWidget(plainText(plugInCurrent, content));
      break;
    }
    case Phase::workingCurrent: stack(content, 0)->addWidget(new WizardSpinner(touchCurrent, content)); break;
    case Phase::insertBackup: {
      // Cuts the lead off the full sentence so that it can be set in bold. This relies on swapKeys
      // beginning with exactly swapLead; the remainder keeps its leading space, which separates
      // the two parts.
      QString rest = swapKeys;
      rest.remove(0, swapLead.size());
      // Both parts are escaped because the label renders them as rich text.
      auto* label = plainText(QStringLiteral("<b>%1</b>%2").arg(swapLead.toHtmlEscaped(), rest.toHtmlEscaped()), content);
      label->setTextFormat(Qt::RichText);
      label->setObjectName(QStringLiteral("swapInstruction"));
      stack(content, 0)->addWidget(label);
      break;
    }
    case Phase::checkingBackup: stack(content, 0)->addWidget(new WizardSpinner(checkingKey, content)); break;
    case Phase::setBackupPIN: {
      auto* column = stack(content, 10);
      column->addWidget(kavriBodyText(new QLabel(pinExplanation, content)));
      auto field = [&](const QString& placeholder, QString& text, const char* name) {
        auto* edit = new QLineEdit(content);
        edit->setEchoMode(QLineEdit::Password);
        edit->setPlaceholderText(placeholder);
        edit->setObjectName(QString::fromLatin1(name));
        // Text is restored before textChanged is connected, so filling the field from the member
        // does not write back to it. This is how typed PINs survive a redraw.
        edit->setText(text);
        SecretText::refuseNUL(edit);
        // The reference is bound to the wizard's member passed in below, not to a local of this
        // helper, so it stays valid after content() returns.
        connect(edit, &QLineEdit::textChanged, this, [&text](const QString& typed) { text = typed; });
        column->addWidget(edit);
        return edit;
      };
      pin1Field_ = field(QStringLiteral("New PIN"), backupPin1_, "newPIN");
      pin2Field_ = field(QStringLiteral("Confirm PIN"), backupPin2_, "confirmPIN");
      column->addWidget(kavriNoteText(new QLabel(pinNote(backupMinPINLength_), content)));
      if (backupPINError_) column->addWidget(kavriErrorText(*backupPINError_, AppFont::callout(), content));
      break;
    }
    case Phase::settingBackupPIN: stack(content, 0)->addWidget(new WizardSpinner(settingPIN, content)); break;
    case Phase::workingBackup: {
      auto* column = stack(content, 10);
      column->addWidget(new WizardSpinner(touchProgress(touchStep_), content));
      auto* note = new QLabel(touchTwice, content);
      note->setFont(AppFont::note());
      paintSecondary(note);
      note->setAlignment(Qt::AlignHCenter);
      WizardStyle::fixedSizeVertically(note);
      column->addWidget(note);
      break;
    }
    case Phase::done: stack(content, 0)->addWidget(plainText(added, content)); break;
    case Phase::failed: {
      auto* column = stack(content, 8);
      // A failure drawn without a stored message shows an empty line instead of reading an empty
      // optional.
      column->addWidget(kavriErrorText(failedMessage_.value_or(QString()), AppFont::body(), content));
      if (failedNote_) {
        auto* note = plainText(*failedNote_, content);
        note->setFont(AppFont::note());
        paintSecondary(note);
        column->addWidget(note);
      }
      break;
    }
  }
  return content;
}

// --- Actions ---------------------------------------------------------------

void AddKeyView::unlockCurrent() {
  const auto registry = services_.registry;
  if (!registry) return fail(QString::fromUtf8(UserFacingMessage::genericFailure));
  // The phase changes before the request goes out, so an answer finds the wizard in its waiting
  // step and moves it on from there.
  setPhase(Phase::workingCurrent);
  registry->addKeyUnlock(item_, [self = Self(this)](Outcome<void> proved) {
    AddKeyView* view = live(self);
    if (view == nullptr) return;
    if (proved) return view->setPhase(Phase::insertBackup);
    // This case is tested before the general one because it adds a note on what the user can still
    // do without a registered key; the note is stored before fail() draws.
    if (failedWith(proved, FenwardenError::Code::credentialNotOnThisKey)) {
      view->failedNote_ = notRegisteredNote;
      return view->fail(notRegistered);
    }
    // A cancelled operation closes the wizard without an error step.
    if (failedWith(proved, FenwardenError::Code::cancelled)) return view->finish();
    view->fail(messageFor(proved.error()));
  });
}

void AddKeyView::checkBackupKey() {
  if (!services_.registry) return fail(QString::fromUtf8(UserFacingMessage::genericFailure));
  // A drive that needs no PIN never asks the new key about one.
  if (!services_.registry->addKeyRequirePIN()) return enrollBackup();
  setPhase(Phase::checkingBackup);
  auto key = services_.newKey();
  // The callback holds the provider as well as the weak wizard pointer, which keeps the provider
  // alive until its answer arrives.
  key->keyPINPolicy(executor(), [self = Self(this), key](Outcome<PINPolicy> policy) {
    AddKeyView* view = live(self);
    if (view == nullptr) return;
    if (!policy) {
      if (failedWith(policy, FenwardenError::Code::cancelled)) return view->finish();
      return view->fail(messageFor(policy.error()));
    }
    // A key with a PIN is asked for it by the registry during enrolment.
    if (policy.value() != PINPolicy::none) return view->enrollBackup();
    view->readMinimumPINLength();
  });
}

void AddKeyView::readMinimumPINLength() {
  auto key = services_.newKey();
  key->minimumPINLength(executor(), [self = Self(this), key](Outcome<int> length) {
    AddKeyView* view = live(self);
    if (view == nullptr) return;
    // A key that cannot say takes the least any key accepts.
    view->backupMinPINLength_ = length ? length.value() : fallbackMinimumPINLength;
    // An error left from an earlier attempt would otherwise be drawn with the fresh PIN step.
    view->backupPINError_.reset();
    view->setPhase(Phase::setBackupPIN);
  });
}

void AddKeyView::applyBackupPIN() {
  // The checks run from cheap to slow, length, then equality, then the decoy test, and the first
  // one that fails returns to the fields with its message.
  backupPINError_.reset();
  if (auto length = CreateVaultRules::pinError(backupPin1_, backupMinPINLength_)) {
    backupPINError_ = *length;
    return setPhase(Phase::setBackupPIN);
  }
  // Compared in composed form, so an accented letter typed as one character matches the same
  // letter typed as a base letter plus a combining accent.
  if (backupPin1_.normalized(QString::NormalizationForm_C) != backupPin2_.normalized(QString::NormalizationForm_C)) {
    backupPINError_ = pinsDiffer;
    return setPhase(Phase::setBackupPIN);
  }
  // The decoy test derives a key from the text (slow by design), so it runs
  // off the main thread; the step has no buttons meanwhile and nothing has
  // reached the key yet.
  auto pin = std::make_shared<SecureBytes>(pinBytes(backupPin1_));
  setPhase(Phase::settingBackupPIN);
  // The worker and the answer share one PIN buffer through the shared pointer, so the answer can
  // move it on to the key without a further copy. With no decoy test available the result is false
  // and the PIN goes ahead.
  runBlocking(
      executor(),
      [matches = services_.matchesDecoy, pin, root = item_->layout.root] { return matches && matches(*pin, root); },
      [self = Self(this), pin](Outcome<bool> isDecoy) {
        AddKeyView* view = live(self);
        if (view == nullptr) return;
        // The outcome's own truth says whether the test ran, its value whether the PIN matched. A
        // test that failed blocks the PIN just as a match does, only with a different message.
        if (!isDecoy || isDecoy.value()) {
          // Both fields keep what was typed.
          view->backupPINError_ = isDecoy ? pinIsDecoy : messageFor(isDecoy.error());
          return view->setPhase(Phase::setBackupPIN);
        }
        // From here the PIN lives on only in the buffer passed along, so if the key refuses it the
        // user finds both fields empty and types it again.
        view->clearPINs();
        view->sendBackupPIN(std::move(*pin));
      });
}

void AddKeyView::sendBackupPIN(SecureBytes pin) {
  auto key = services_.newKey();
  // The provider owns the buffer and wipes it once the key has answered.
  key->setPIN(std::move(pin), std::nullopt, executor(), [self = Self(this), key](Outcome<void> set) {
    AddKeyView* view = live(self);
    if (view == nullptr) return;
    // Enrolment starts only after the key has accepted its PIN.
    if (set) return view->enrollBackup();
    // Shown under the fields whatever it is, a cancel included: the user may
    // try again.
    view->backupPINError_ = messageFor(set.error());
    view->setPhase(Phase::setBackupPIN);
  });
}

void AddKeyView::enrollBackup() {
  if (!services_.registry) return fail(QString::fromUtf8(UserFacingMessage::genericFailure));
  // Set back to 1 before drawing, so the step opens with "touch 1 of 2" until progress reports
  // another number.
  touchStep_ = 1;
  setPhase(Phase::workingBackup);
  services_.registry->addKeyEnroll(
      [self = Self(this)](int n) {
        AddKeyView* view = live(self);
        if (view == nullptr) return;
        view->touchStep_ = n;
        // The number is kept in any case, but a report that arrives after the step has ended must
        // not rebuild the step now showing.
        if (view->phase_ == Phase::workingBackup) view->redraw();
      },
      [self = Self(this)](Outcome<void> enrolled) {
        AddKeyView* view = live(self);
        if (view == nullptr) return;
        if (enrolled) return view->setPhase(Phase::done);
        // As when unlocking, a cancel closes the wizard, while other errors end in the failure
        // step.
        if (failedWith(enrolled, FenwardenError::Code::cancelled)) return view->finish();
        view->fail(messageFor(enrolled.error()));
      });
}

}  // namespace kavri
