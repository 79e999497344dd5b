/*
 * Walks the user through setting or changing a decoy password, in steps that each replace the one
 * before: the form, a spinner while the service works, then success or failure. phase_ records the
 * step shown and acts as the gate: save works only from the form, and finish accepts an outcome
 * only while working. mode_ changes the wording, not the flow. The typed text leaves the fields in
 * save, which turns it into SecureBytes for the service.
 */
#include "FenwardenApp/Wizards/SetDecoyPasswordView.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>
#include <string_view>

#include "FenwardenApp/AppFont.hpp"
#include "FenwardenApp/SecretText.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenApp/Wizards/WizardSpinner.hpp"
#include "FenwardenApp/Wizards/WizardStyle.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"
#include "RegistryKit/DecoySetupError.hpp"

namespace kavri {

namespace {

// Overwrites a copy of the typed password before it is freed. Called only
// once the fields no longer share the text, so nothing is copied first.
void wipe(QString& text) {
  // The wipe counts bytes, not characters: QString holds UTF-16, so ten code units are 20 bytes.
  if (!text.isEmpty()) secureWipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

// The pointer must not be null, as rethrowing a null one is undefined; finish calls this only for
// an outcome that is not ok.
QString messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DecoySetupError& setup) {
    return QString::fromUtf8(setup.userText());
  } catch (...) {
    return QString::fromStdString(UserFacingMessage::text(std::current_exception()));
  }
}

// The layout is installed on content, which then owns it and becomes the parent of the widgets
// added to it.
QVBoxLayout* column(QWidget* content) {
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  return layout;
}

}  // namespace

SetDecoyPasswordView::SetDecoyPasswordView(VaultItemPtr item, Mode mode, std::function<void()> onClose,
                                           Services services, QWidget* parent)
    : WizardWindow(mode == Mode::create ? QStringLiteral("Create a decoy drive") : QStringLiteral("Change decoy password"),
                   parent),
      item_(std::move(item)),
      mode_(mode),
      onClose_(std::move(onClose)),
      services_(std::move(services)) {
  if (!services_.setDecoyPassword) {
    // The registry is looked up at each call, not when the window is built. Without one, done runs
    // before this function returns, so a caller must be ready for the answer before it calls.
    services_.setDecoyPassword = [](const SecureBytes& password, VaultItemPtr drive,
                                    std::function<void(Outcome<void>)> done) {
      auto registry = VaultRegistry::shared();
      if (!registry) return done(Outcome<void>::failure(std::logic_error("decoy wizard without a drive registry")));
      registry->setDecoyPassword(password, std::move(drive), std::move(done));
    };
  }
  showForm();
}

QString SetDecoyPasswordView::title(Mode mode) {
  return mode == Mode::create ? QStringLiteral("Set decoy password") : QStringLiteral("Change decoy password");
}

QString SetDecoyPasswordView::doneTitle(Mode mode) {
  return mode == Mode::create ? QStringLiteral("Decoy drive ready") : QStringLiteral("Decoy password changed");
}

QString SetDecoyPasswordView::failedTitle(Mode mode) {
  return mode == Mode::create ? QStringLiteral(u"Couldn\u2019t set decoy password")
                              : QStringLiteral(u"Couldn\u2019t change decoy password");
}

QString SetDecoyPasswordView::introduction(Mode mode) {
  return mode == Mode::create ? createIntroduction : changeIntroduction;
}

QString SetDecoyPasswordView::passwordLabel(Mode mode) {
  return mode == Mode::create ? QStringLiteral("Decoy drive password") : QStringLiteral("New decoy drive password");
}

QString SetDecoyPasswordView::doneText(Mode mode) {
  return mode == Mode::create
             ? QStringLiteral("Use the decoy password to unlock the decoy drive, and your real PIN to unlock your "
                              "KAVRI Drive.")
             : QStringLiteral("Use the new decoy password to unlock the decoy drive, and your real PIN to unlock "
                              "your KAVRI Drive.");
}

QString SetDecoyPasswordView::doneNote(Mode mode) {
  return mode == Mode::create
             ? QStringLiteral(u"Put some believable files on it now. An empty decoy drive isn\u2019t convincing.")
             : QStringLiteral(u"Your decoy drive is now empty. Unlock it with the new password and add some "
                              u"believable files. An empty decoy drive isn\u2019t convincing.");
}

// The numbers come from the constants, and minimumLength is also the limit ruleError applies, so
// the advice and the check stay in step.
QString SetDecoyPasswordView::lengthNote() {
  return QStringLiteral(u"Your password must be at least %1 characters long. We recommend using %2 characters for "
                        u"better security. Don\u2019t reuse your PIN for the real drive.")
      .arg(minimumLength)
      .arg(recommendedLength);
}

QString SetDecoyPasswordView::tooShortMessage() {
  return QStringLiteral("At least %1 characters.").arg(minimumLength);
}

std::optional<QString> SetDecoyPasswordView::ruleError(const QString& text) {
  // Typed at the PIN prompt, the password meets the rule every PIN meets.
  const auto fault = SecretText::pinFault(text, minimumLength);
  if (!fault) return std::nullopt;
  // Without a default case the compiler can warn when a new fault has no message here. The return
  // after the switch covers a value that matches none of the cases.
  switch (*fault) {
    case PINRule::Fault::containsNUL: return nulMessage;
    case PINRule::Fault::unpairedSurrogate:
    case PINRule::Fault::notText: return brokenCharacterMessage;
    case PINRule::Fault::tooShort: return tooShortMessage();
    case PINRule::Fault::tooLong: return tooLongMessage;
  }
  return tooLongMessage;
}

// Compares by Unicode normal form C, so an accented letter typed as one character in one field and
// as a letter plus combining accent in the other counts as the same. save passes on the first
// field's own text, not the normal form.
bool SetDecoyPasswordView::sameText(const QString& a, const QString& b) {
  QString left = a.normalized(QString::NormalizationForm_C);
  QString right = b.normalized(QString::NormalizationForm_C);
  const bool same = left == right;
  // The normal forms are copies of a password.
  wipe(left);
  wipe(right);
  return same;
}

// Shows a step directly. Choosing the working step this way starts no work, and message is used by
// the failed step alone.
void SetDecoyPasswordView::showPhase(Phase phase, const QString& message) {
  switch (phase) {
    case Phase::form: return showForm();
    case Phase::working: return showWorking();
    case Phase::done: return showDone();
    case Phase::failed: return showFailed(message);
  }
}

QPushButton* SetDecoyPasswordView::closingButton(const QString& title) {
  auto* button = kavriPrimaryAction(new QPushButton(title));
  connect(button, &QPushButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  return button;
}

// Builds new, empty fields on each call, so nothing typed earlier comes back.
void SetDecoyPasswordView::showForm() {
  phase_ = Phase::form;
  error_.reset();
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("decoyForm"));
  auto* layout = column(content);
  layout->addWidget(kavriBodyText(new QLabel(introduction(mode_))));
  // Each call appends to the layout at once, so the order of the two calls below is the order on
  // screen.
  auto secureField = [&](const QString& label) {
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(label);
    field->setAccessibleName(label);
    layout->addWidget(field);
    return field;
  };
  pass1_ = secureField(passwordLabel(mode_));
  pass2_ = secureField(confirmLabel);
  layout->addWidget(kavriNoteText(new QLabel(lengthNote())));
  // The label starts empty and hidden; setError fills and shows it when a rule is broken.
  errorLabel_ = kavriErrorText(QString(), AppFont::callout());
  errorLabel_->setObjectName(QStringLiteral("decoyError"));
  errorLabel_->hide();
  layout->addWidget(errorLabel_);

  auto* cancel = kavriSecondaryAction(new QPushButton(cancelTitle));
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  main_ = kavriPrimaryAction(new QPushButton(saveTitle));
  connect(main_, &QPushButton::clicked, this, &SetDecoyPasswordView::save);
  showStep(new WizardScaffold(formIcon, title(mode_), std::nullopt, std::nullopt, std::nullopt, content,
                              {cancel, main_.data()}),
           main_);
  // Return in a field presses Save through the default button, nothing else.
  pass1_->setFocus();
}

// Must run before the next step replaces the form, so that no pointer to its widgets is used
// afterwards. With them null, save returns at its first test and setError only records the
// message. showDone and showFailed then give main_ their own button.
void SetDecoyPasswordView::leaveForm() {
  pass1_ = nullptr;
  pass2_ = nullptr;
  errorLabel_ = nullptr;
  main_ = nullptr;
}

// This step has no buttons and so no default one; it stays until finish brings the outcome.
void SetDecoyPasswordView::showWorking() {
  leaveForm();
  phase_ = Phase::working;
  showStep(new WizardScaffold(formIcon, title(mode_), std::nullopt, std::nullopt, std::nullopt,
                              new WizardSpinner(workingText), {}),
           nullptr);
}

void SetDecoyPasswordView::showDone() {
  leaveForm();
  phase_ = Phase::done;
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("decoyDone"));
  auto* layout = column(content);
  layout->addWidget(kavriBodyText(new QLabel(doneText(mode_))));
  layout->addWidget(kavriBodyText(new QLabel(linkedText)));
  layout->addWidget(kavriNoteText(new QLabel(doneNote(mode_))));
  main_ = closingButton(doneButtonTitle);
  showStep(new WizardScaffold(doneIcon, doneTitle(mode_), std::nullopt, std::nullopt, std::nullopt, content, {main_.data()}),
           main_);
}

// The one button ends the window: this step has no way back to the form.
void SetDecoyPasswordView::showFailed(const QString& message) {
  leaveForm();
  phase_ = Phase::failed;
  failure_ = message;
  auto* content = kavriErrorText(message, AppFont::body());
  content->setObjectName(QStringLiteral("decoyFailure"));
  main_ = closingButton(okTitle);
  showStep(new WizardScaffold(failedIcon, failedTitle(mode_), std::nullopt, std::nullopt, std::nullopt, content,
                              {main_.data()}),
           main_);
}

// The message is kept even when no form is there to show it. Refitting comes last because showing
// or hiding the label changes the height the step needs.
void SetDecoyPasswordView::setError(std::optional<QString> message) {
  error_ = std::move(message);
  if (!errorLabel_) return;
  errorLabel_->setText(error_.value_or(QString()));
  errorLabel_->setVisible(error_.has_value());
  fitToStep();
}

void SetDecoyPasswordView::save() {
  // A second press finds the phase already changed and does nothing, so one form starts the work
  // once.
  if (phase_ != Phase::form || !pass1_ || !pass2_) return;
  setError(std::nullopt);
  // Only the first field is measured; a short password with a different
  // confirmation hears about its length alone.
  if (auto broken = ruleError(pass1_->text())) return setError(*broken);
  if (!sameText(pass1_->text(), pass2_->text())) return setError(mismatchMessage);

  // The fields are emptied before typed is wiped. While a field still shared the buffer, data() in
  // wipe would detach first and overwrite only the new copy.
  QString typed = pass1_->text();
  // setText, unlike clear, also forgets the field's undo history.
  pass1_->setText(QString());
  pass2_->setText(QString());
  QByteArray utf8 = typed.toUtf8();
  wipe(typed);
  // The view points into utf8, so those bytes may be overwritten only after fromText has read
  // them.
  const SecureBytes password = SecureBytes::fromText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));

  // The phase must be working before the service is called: the service may answer within the
  // call, and finish would drop an outcome that arrived during the form.
  showWorking();
  // The work goes on if the window goes: its result then has no one to show.
  QPointer<SetDecoyPasswordView> self(this);
  // The test of self holds only on the thread that deletes the window, so the service must call
  // done on the GUI thread.
  auto done = [self](Outcome<void> outcome) {
    if (self) self->finish(outcome);
  };
  // A throwing service ends in the failed step like a reported error. If it had already called
  // done, the phase has moved on and finish ignores the second outcome.
  try {
    services_.setDecoyPassword(password, item_, std::move(done));
  } catch (...) {
    finish(Outcome<void>::failure(std::current_exception()));
  }
  // Runs after a throw as well. Copies of a SecureBytes share one buffer, so a service that works
  // on after returning needs bytes of its own.
  password.zeroize();
}

// The first outcome wins; a later one finds another phase and changes nothing.
void SetDecoyPasswordView::finish(const Outcome<void>& outcome) {
  if (phase_ != Phase::working) return;
  if (outcome.ok()) return showDone();
  showFailed(messageOf(outcome.error()));
}

}  // namespace kavri
