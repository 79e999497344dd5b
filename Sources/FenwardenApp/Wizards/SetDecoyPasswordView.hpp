// The wizard in which the user gives a drive that requires a PIN its decoy
// password, or replaces it. Typed into the PIN prompt instead of the real PIN,
// that password opens the decoy drive. The form checks the two typed copies,
// then the registry rebuilds the drive's decoy under the new password; the
// outcome is final, and another try means opening the wizard afresh.
//
// The typed password lives only in the two fields; on Save it moves into
// locked memory, both fields are emptied, and it leaves the window once, as
// the argument of the registry's operation.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <functional>
#include <optional>

#include "FenwardenApp/Wizards/WizardWindow.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/PINRule.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri {

class SetDecoyPasswordView : public WizardWindow {
  Q_OBJECT

 public:
  // `create`: the user has set no decoy password for the drive yet; the
  // registry opens the new decoy drive for filling. `change`: the old decoy
  // password stops working and the decoy drive starts empty again.
  enum class Mode { create, change };
  enum class Phase { failed, form, working, done };

  static constexpr int minimumLength = PINRule::minimumCodePoints;
  static constexpr int recommendedLength = 8;

  static inline const QString formIcon = QStringLiteral("theatermasks.fill");
  static inline const QString doneIcon = QStringLiteral("checkmark.seal.fill");
  static inline const QString failedIcon = QStringLiteral("exclamationmark.triangle.fill");

  static inline const QString createIntroduction = QStringLiteral(
      u"KAVRI lets you create a decoy drive in case you\u2019re forced to unlock your KAVRI Drive against your "
      u"wishes. You can open the decoy drive instead, which contains decoy files.");
  static inline const QString changeIntroduction =
      QStringLiteral("Enter a new password for your decoy drive. The old decoy password will no longer work.");
  static inline const QString confirmLabel = QStringLiteral("Confirm password");
  static inline const QString mismatchMessage = QStringLiteral(u"The two passwords don\u2019t match.");
  // The password is typed at the PIN prompt, which takes neither.
  static inline const QString nulMessage = QStringLiteral(u"A password can\u2019t contain the NUL character.");
  static inline const QString tooLongMessage =
      QStringLiteral("Too long: a password can have at most 63 bytes (an accented letter counts as two or more).");
  static inline const QString brokenCharacterMessage =
      QStringLiteral(u"A password can\u2019t contain half of a character (an unpaired surrogate).");
  static inline const QString workingText = QStringLiteral(u"Preparing the decoy drive\u2026");
  static inline const QString linkedText = QStringLiteral("Your decoy drive password is linked to this KAVRI Drive.");
  static inline const QString cancelTitle = QStringLiteral("Cancel");
  static inline const QString saveTitle = QStringLiteral("Save");
  static inline const QString doneButtonTitle = QStringLiteral("Done");
  static inline const QString okTitle = QStringLiteral("OK");

  struct Services {
    // Sets `item`'s decoy password; `done` runs on the main thread once the
    // decoy answers to it, or with the failure (a FenwardenError or a
    // DecoySetupError). The password is wiped when the call returns: copy
    // its bytes to keep them. Production: the shared registry's
    // setDecoyPassword.
    std::function<void(const SecureBytes& password, VaultItemPtr item, std::function<void(Outcome<void>)> done)>
        setDecoyPassword;
  };

  // `onClose` ends the window ("Cancel", "Done", "OK"). A fresh wizard starts
  // at the form with empty fields and no message.
  SetDecoyPasswordView(VaultItemPtr item, Mode mode, std::function<void()> onClose, Services services = {},
                       QWidget* parent = nullptr);

  // The texts that differ by mode.
  static QString title(Mode mode);
  static QString doneTitle(Mode mode);
  static QString failedTitle(Mode mode);
  static QString introduction(Mode mode);
  static QString passwordLabel(Mode mode);
  static QString doneText(Mode mode);
  static QString doneNote(Mode mode);
  static QString lengthNote();
  static QString tooShortMessage();

  // Why the text cannot be a decoy password under the PIN rule, or nothing.
  static std::optional<QString> ruleError(const QString& text);
  // Equal as text: canonically equivalent forms count as the same.
  static bool sameText(const QString& a, const QString& b);

  Mode mode() const noexcept { return mode_; }
  Phase phase() const noexcept { return phase_; }
  // The form's message line, when shown.
  std::optional<QString> error() const { return error_; }
  // What the failed step shows.
  QString failureMessage() const { return failure_; }

  // The form's widgets while the form is shown, else null.
  QLineEdit* passwordField() const { return pass1_; }
  QLineEdit* confirmField() const { return pass2_; }
  QLabel* errorLabel() const { return errorLabel_; }
  // The shown step's main button (Save, Done, OK); null while working.
  QPushButton* mainButton() const { return main_; }

  // Draws `phase` without doing its work, so every step can be shown and
  // photographed on its own; `failed` shows `message`.
  void showPhase(Phase phase, const QString& message = {});

 private:
  void save();
  void finish(const Outcome<void>& outcome);
  void showForm();
  // The form's widgets go with its step, which is deleted later.
  void leaveForm();
  void showWorking();
  void showDone();
  void showFailed(const QString& message);
  void setError(std::optional<QString> message);
  QPushButton* closingButton(const QString& title);

  VaultItemPtr item_;
  Mode mode_;
  std::function<void()> onClose_;
  Services services_;
  Phase phase_ = Phase::form;
  std::optional<QString> error_;
  QString failure_;
  QPointer<QLineEdit> pass1_;
  QPointer<QLineEdit> pass2_;
  QPointer<QLabel> errorLabel_;
  QPointer<QPushButton> main_;
};

}  // namespace kavri
