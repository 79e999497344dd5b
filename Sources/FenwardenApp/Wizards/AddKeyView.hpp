// The wizard that registers a further security key for one drive: the user
// proves a registered key (touch, and the PIN where the drive requires one),
// swaps in the new key, gives it a PIN when the drive requires one and the
// key has none, and touches it twice while the registry enrols it.
//
// The registry does the key work that matters (the proof, the enrolment and
// the header); the wizard talks to the new key itself only to read its PIN
// policy and minimum PIN length and to set its first PIN. Each step is one
// WizardScaffold. Work a step starts answers on the registry's executor; the
// answer holds the wizard through a QPointer and shows nothing once the
// window has gone, so a late answer never redraws or closes a wizard the
// user already closed.
//
// A wizard whose window was hidden (closed by the user or by onClose) is
// over: the opener makes a new one for the next key addition.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "FenwardenApp/Wizards/WizardWindow.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Observable.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/SecureBytes.hpp"
#include "FenwardenCore/VaultLayout.hpp"
#include "FidoKit/FidoProvider.hpp"

namespace kavri {

class VaultItem;
class VaultRegistry;
using VaultItemPtr = std::shared_ptr<VaultItem>;

class AddKeyView : public WizardWindow {
  Q_OBJECT

 public:
  enum class Phase {
    intro,
    workingCurrent,
    insertBackup,
    checkingBackup,
    setBackupPIN,
    settingBackupPIN,
    workingBackup,
    done,
    failed,
  };

  static inline const QString title = QStringLiteral("Add a backup key");
  static inline const QString pinTitle = QStringLiteral("Set a PIN for your KAVRI Key");
  static inline const QString doneTitle = QStringLiteral("Backup key added successfully");
  static inline const QString failedTitle = QStringLiteral(u"Couldn\u2019t add key");
  static inline const QString explanation = QStringLiteral("Add a backup key in case you lose your primary key.");
  static inline const QString plugInCurrent = QStringLiteral("Plug in your registered key, then click Continue.");
  static inline const QString touchCurrent = QStringLiteral("Touch your current key");
  static inline const QString swapLead = QStringLiteral("Unplug your registered key,");
  static inline const QString swapKeys =
      QStringLiteral("Unplug your registered key, plug in your backup key, then click Continue.");
  static inline const QString checkingKey = QStringLiteral(u"Checking your key\u2026");
  static inline const QString pinExplanation = QStringLiteral(
      "Unlocking your KAVRI Drive requires a physical touch on your key. Set a PIN to add an extra layer of "
      "protection.");
  static inline const QString settingPIN = QStringLiteral(u"Setting PIN\u2026");
  static inline const QString touchTwice =
      QStringLiteral(u"Touch your key twice during setup \u2014 once each time it blinks.");
  static inline const QString added = QStringLiteral("Backup key added. Either key can now unlock KAVRI Drive.");
  static inline const QString pinsDiffer = QStringLiteral(u"The two PINs don\u2019t match.");
  static inline const QString pinIsDecoy = QStringLiteral(
      "This PIN is the same as the decoy drive password for this KAVRI Drive. Choose a different PIN.");
  static inline const QString notRegistered = QStringLiteral(
      u"This key isn\u2019t registered to this KAVRI Drive. Connect a registered key to continue.");
  static inline const QString notRegisteredNote = QStringLiteral(
      "No registered key available? You can still access your files with your Recovery Phrase, but cannot add a new "
      "key. To use a key again, create a new KAVRI Drive and copy your files into it.");

  // "%d key registered" / "%d keys registered".
  static QString keyCount(int n);
  // "Touch your key when it blinks (touch %d of 2)".
  static QString touchProgress(int step);
  // The note under the PIN fields, for the key's minimum length.
  static QString pinNote(int minimumLength);
  // "At least %d characters."
  static QString tooShort(int minimumLength);

  struct Services {
    // Production: VaultRegistry::shared().
    std::shared_ptr<VaultRegistry> registry;
    // Production: the header store's load with its fall-backs.
    std::function<Header(const VaultLayout&)> loadHeader;
    // A new provider for the first key found, with a PIN source that gives
    // nothing. Production: the registry's key-provider factory.
    std::function<FidoProviderPtr()> newKey;
    // Any thread, may block: whether the text opens the drive's decoy drive.
    // Production: the registry's decoy test.
    std::function<bool(const SecureBytes& pin, const std::filesystem::path& root)> matchesDecoy;
  };

  // `onClose` closes the wizard's window (Cancel, Done, OK, a cancelled key
  // operation). The wizard starts at its first step.
  AddKeyView(VaultItemPtr item, std::function<void()> onClose, Services services = {}, QWidget* parent = nullptr);
  ~AddKeyView() override;

  Phase phase() const noexcept { return phase_; }
  int touchStep() const noexcept { return touchStep_; }
  int backupMinPINLength() const noexcept { return backupMinPINLength_; }
  std::optional<QString> backupPINError() const { return backupPINError_; }
  std::optional<QString> failedMessage() const { return failedMessage_; }
  std::optional<QString> failedNote() const { return failedNote_; }
  // The PIN fields of the PIN step; null in every other step.
  QLineEdit* pinField() const { return pin1Field_; }
  QLineEdit* confirmField() const { return pin2Field_; }

  // Draws a step as it would look, without starting its work, so that each
  // step can be pictured; `message` is the failure step's text.
  void drawPhaseForPreview(Phase phase, const QString& message = {});

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void redraw();
  QWidget* content();
  void setPhase(Phase phase);
  void fail(const QString& message);
  void finish();
  // The wizard's window went away: forget the registry's add-key state and
  // show nothing from now on.
  void goAway();

  void unlockCurrent();
  void checkBackupKey();
  void applyBackupPIN();
  void sendBackupPIN(SecureBytes pin);
  void enrollBackup();
  void readMinimumPINLength();
  void clearPINs();

  WeakExecutor executor() const;
  // A continuation's wizard, unless it was deleted or its window went away.
  static AddKeyView* live(const QPointer<AddKeyView>& self);

  VaultItemPtr item_;
  std::function<void()> onClose_;
  Services services_;
  bool gone_ = false;

  Phase phase_ = Phase::intro;
  int touchStep_ = 1;
  std::optional<QString> failedMessage_;
  std::optional<QString> failedNote_;
  QString backupPin1_;
  QString backupPin2_;
  int backupMinPINLength_ = 4;
  std::optional<QString> backupPINError_;

  QPointer<QLineEdit> pin1Field_;
  QPointer<QLineEdit> pin2Field_;
  Subscription itemWatch_;
};

}  // namespace kavri
