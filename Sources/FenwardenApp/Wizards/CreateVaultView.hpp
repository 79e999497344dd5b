// The wizard in which the user makes a new drive: it reads the inserted
// key's PIN policy, lets the user choose a drive with or without the key's
// PIN (setting the key's first PIN when it has none), has the registry make
// the drive (two touches), shows the 24-word recovery phrase, asks one word
// back and, after a last confirmation, has the registry register the drive.
//
// The drive is always made in the registry's default folder at its default
// size. Until it is committed it is the registry's pending drive, reached
// only through this wizard's own creation token: another wizard's creation
// can neither replace what this one shows nor be committed or discarded by
// it. A creation that returns once this window is closed or gone discards
// its own drive.
//
// The phrase is held in SecureBytes, one buffer per word, and wiped when the
// wizard ends; the clipboard copy is taken back then too, when the clipboard
// still holds it.
#pragma once

#include <QPointer>
#include <QString>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FenwardenApp/Wizards/SecretClipboard.hpp"
#include "FenwardenApp/Wizards/WizardWindow.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/FidoProvider.hpp"
#include "RegistryKit/VaultRegistry.hpp"

class QClipboard;
class QFont;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace kavri {

class CreateVaultView : public WizardWindow {
  Q_OBJECT

 public:
  enum class Phase { form, checking, choosePIN, setPIN, settingPIN, working, recovery };

  static inline const QString title = QStringLiteral("Create KAVRI Drive");

  // Step titles.
  static inline const QString formTitle = QStringLiteral("Create a KAVRI Drive");
  static inline const QString checkingTitle = QStringLiteral("Create KAVRI Drive");
  static inline const QString choosePINTitle = QStringLiteral("Protect KAVRI Drive with or without an extra PIN?");
  static inline const QString setPINTitle = QStringLiteral("Set a PIN for your KAVRI Key");
  static inline const QString workingTitle = QStringLiteral("Creating KAVRI Drive");
  static inline const QString recoveryTitle = QStringLiteral("Write down your recovery phrase");

  // Step texts.
  static inline const QString formText = QStringLiteral("Insert your KAVRI Key and touch it when it blinks.");
  static inline const QString checkingText = QStringLiteral(u"Checking your key\u2026");
  static inline const QString choosePINText = QStringLiteral(
      "Set a PIN to require it every time you unlock your KAVRI Drive. A decoy drive is available only when you set "
      "a PIN.");
  static inline const QString setPINText = QStringLiteral(
      "Unlocking your KAVRI Drive requires a physical touch on your key. Set a PIN to add an extra layer of "
      "protection.");
  static inline const QString newPINPlaceholder = QStringLiteral("New PIN");
  static inline const QString confirmPINPlaceholder = QStringLiteral("Confirm PIN");
  // %1: the key's minimum length; %2: the larger of 8 and that minimum.
  static inline const QString setPINNote = QStringLiteral(
      u"Your PIN must be at least %1 characters long. We recommend using %2 characters for better security. "
      u"It\u2019s stored on the KAVRI Key. If you forget it, you\u2019ll need to reset the key.");
  static inline const QString settingPINText = QStringLiteral(u"Setting PIN\u2026");
  static inline const QString workingText = QStringLiteral("Touch your key when it blinks (touch %1 of 2)");
  static inline const QString workingNote =
      QStringLiteral(u"Touch your key twice during setup \u2014 once each time it blinks.");
  static inline const QString recoveryText = QStringLiteral(
      u"This is the only way to unlock if you lose your KAVRI Key. Write it on paper and keep it offline \u2014 "
      u"don\u2019t store it on your computer or photograph it.");
  static inline const QString copyTitle = QStringLiteral("Copy to Clipboard");
  static inline const QString copiedTitle = QStringLiteral("Copied");
  static inline const QString verifyHeading = QStringLiteral("Verify: enter the word below");
  static inline const QString quizLabel = QStringLiteral("Word #%1:");
  static inline const QString wrongWord = QStringLiteral("The word is incorrect. Please check again.");

  // Buttons.
  static inline const QString cancelTitle = QStringLiteral("Cancel");
  static inline const QString createTitle = QStringLiteral("Create");
  static inline const QString withoutPINTitle = QStringLiteral("Continue without PIN");
  static inline const QString usePINTitle = QStringLiteral("Use PIN");
  static inline const QString setPINButtonTitle = QStringLiteral("Set PIN");
  static inline const QString finishTitle = QStringLiteral("Finish");

  // The last question before the drive is registered.
  static inline const QString savedQuestion = QStringLiteral("Save your recovery phrase");
  static inline const QString savedNote = QStringLiteral(
      "Your Recovery Phrase is the only way to unlock your KAVRI Drive if you lose your KAVRI Key.");
  static inline const QString savedBody = QStringLiteral("This is the only time your recovery phrase will be shown.");
  static inline const QString savedBold = QStringLiteral("Have you saved your recovery phrase?");
  static inline const QString doneTitle = QStringLiteral("Done");
  static inline const QString notYetTitle = QStringLiteral("Not yet");

  static constexpr int copyFeedbackMs = 2000;

  // Unset members take their production forms.
  struct Services {
    // A fresh provider for each key operation of the wizard (policy, minimum
    // length, setting the PIN), answering every PIN question with none.
    // Production: the registry's key provider factory.
    std::function<FidoProviderPtr()> keyProvider;
    // Where the new drive goes. Production: the registry's default folder.
    std::function<std::filesystem::path()> vaultDirectory;
    // "Save your recovery phrase": true for "Done". Production: the modal
    // alert.
    std::function<bool()> confirmRecoverySaved;
    // The quiz's position among `count` words. Production: uniformly random.
    std::function<std::size_t(std::size_t count)> pickChallenge;
    // Production: the application's clipboard.
    QClipboard* clipboard = nullptr;
  };

  // `onClose` closes the window; `isOpen` tells whether the create window is
  // still shown. Both come from whoever hosts the wizard.
  CreateVaultView(std::shared_ptr<VaultRegistry> registry, std::function<void()> onClose,
                  std::function<bool()> isOpen, Services services, QWidget* parent = nullptr);
  CreateVaultView(std::shared_ptr<VaultRegistry> registry, std::function<void()> onClose,
                  std::function<bool()> isOpen, QWidget* parent = nullptr);
  // Discards the drive this wizard still holds and takes the phrase off the
  // clipboard.
  ~CreateVaultView() override;

  // Whether the registry still keeps a drive of this wizard that is not
  // committed: closing the window then asks before it discards the drive.
  bool holdsPendingDrive() const;
  // Deletes this wizard's uncommitted drive (never another wizard's).
  void discardOwnPending();

  // --- State, for the host and the tests ---------------------------------
  Phase phase() const noexcept { return phase_; }
  std::optional<QString> error() const { return error_; }
  PINPolicy keyPolicy() const noexcept { return keyPolicy_; }
  int minPINLength() const noexcept { return minPINLength_; }
  int touchStep() const noexcept { return touchStep_; }
  bool recoveryWrong() const noexcept { return recoveryWrong_; }
  bool copied() const noexcept { return copied_; }
  int copyFeedbackGeneration() const noexcept { return copyFeedbackGeneration_; }
  const std::vector<std::size_t>& challengeIndices() const noexcept { return challengeIndices_; }
  std::size_t wordCount() const noexcept { return words_.size(); }

  // Widgets of the step on screen (null where the step has none).
  QLineEdit* newPINField() const;
  QLineEdit* confirmPINField() const;
  QLineEdit* answerField() const;
  QPushButton* copyButton() const;
  QTimer* copyFeedbackTimer() const { return copyTimer_; }
  // The step's button titled `title`, if it shows one.
  QPushButton* button(const QString& title) const;

  // Shows a phase as it looks, with the words given for the recovery step,
  // without starting any work: for pictures of every step.
  void showPhaseForPreview(Phase phase, const std::vector<std::string>& words = {});

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void redraw();
  WizardScaffold* formStep();
  WizardScaffold* checkingStep();
  WizardScaffold* choosePINStep();
  WizardScaffold* setPINStep();
  WizardScaffold* settingPINStep();
  WizardScaffold* workingStep();
  WizardScaffold* recoveryStep();
  QWidget* recoveryContent();
  QWidget* wordGrid();
  // A red line of text that wraps; `name` tells the error lines apart.
  static QLabel* errorLine(const QString& text, const QString& name, const QFont& font);
  WizardScaffold* scaffold(const QString& icon, const QString& title, int step, QWidget* content,
                           const std::vector<QWidget*>& footer);
  QPushButton* secondary(const QString& title, std::function<void()> action);
  QPushButton* primary(const QString& title, std::function<void()> action);

  void closeWindow();
  void check();
  void applyPIN();
  void start(bool requirePIN);
  void keep(std::vector<std::string> words);
  void prepareQuiz();
  void copyPhrase();
  void updateCopyButton();
  void verifyRecovery();
  void wipeWords();
  void holdShownAnswer();
  // Wipes the quiz field's text (and the copy it shows).
  void forgetShownField();
  // Also wipes an answer carried between steps: the window ends.
  void forgetAnswer();

  std::shared_ptr<VaultRegistry> registry_;
  std::function<void()> onClose_;
  std::function<bool()> isOpen_;
  Services services_;
  SecretClipboard clipboard_;

  Phase phase_ = Phase::form;
  std::optional<QString> error_;
  PINPolicy keyPolicy_ = PINPolicy::optional;
  std::vector<SecureBytes> words_;
  std::vector<std::size_t> challengeIndices_;
  // An answer carried from a step to the next when it was wrong.
  std::vector<QString> answers_{QString()};
  QString shownAnswer_;  // see holdShownAnswer()
  bool recoveryWrong_ = false;
  bool copied_ = false;
  int copyFeedbackGeneration_ = 0;
  int touchStep_ = 1;
  QString pin1_;
  QString pin2_;
  int minPINLength_ = 4;
  // The drive this wizard's creation left pending, until it is committed or
  // discarded.
  std::optional<CreateToken> token_;

  QPointer<QLineEdit> pin1Field_;
  QPointer<QLineEdit> pin2Field_;
  QPointer<QLineEdit> answerField_;
  QPointer<QPushButton> copyButton_;
  QTimer* copyTimer_ = nullptr;
};

}  // namespace kavri
