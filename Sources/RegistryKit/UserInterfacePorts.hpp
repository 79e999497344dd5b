// What the registry and its drive items need of the user interface. The
// application implements each port over its windows, dialogs and desktop
// services; tests hand in scripted fakes. Nothing here knows a toolkit.
//
// "Main executor" below is the one executor the registry was given: the
// application's main thread. A modal call may run a nested event loop there,
// so registry work posted meanwhile can run before the call returns; callers
// keep no state across such a call that such work could change.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"
#include "VaultKit/VaultNotice.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

// Selects the titles of the PIN dialog, of the wait windows and of the
// recovery-phrase dialog: a repair says it is one.
enum class PINPurpose { create, unlock, repair };

// The PIN dialog and the two modeless wait windows ("Insert your key and
// touch it to unlock.", "Touch your key when it blinks."). One of them is up
// at a time; a newer one replaces the older.
class PINPromptPort {
 public:
  virtual ~PINPromptPort() = default;

  // Any thread but the main executor's; blocks the caller until the user
  // answers. Closes whatever prompt is up, asks for the PIN on the main
  // thread and, after OK, shows the touch window. The PIN's UTF-8 bytes, or
  // none on Cancel or an empty entry. Security-key providers' PIN sources
  // call this from their worker thread.
  virtual std::optional<SecureBytes> request(const std::string& vaultLabel, PINPurpose purpose) = 0;

  // Main executor only. Asks for the PIN without the touch window after OK
  // (the caller shows it when it wants it). `answer` runs once on the main
  // executor, possibly before this returns, with the UTF-8 bytes or none.
  virtual void promptOnMain(const std::string& vaultLabel, PINPurpose purpose,
                            std::function<void(std::optional<SecureBytes>)> answer) = 0;

  // Any thread; returns at once. The insert-key window; onCancel runs on the
  // main executor when the user cancels or closes it (not on dismiss()), and
  // onUseRecovery, after the window closed, when the user takes its way to
  // the recovery phrase instead (someone who lost the key has no other).
  virtual void showWaitingForInsert(const std::string& vaultLabel, PINPurpose purpose, std::function<void()> onCancel,
                                    std::function<void()> onUseRecovery) = 0;

  // Any thread; returns at once. The touch window; the user's Cancel cancels
  // every security-key operation in flight. Nothing when one is up already.
  virtual void showWaitingForTouch(const std::string& vaultLabel, PINPurpose purpose) = 0;

  // Any thread; returns at once. Closes the dialog or window that is up (and
  // ends a modal PIN dialog as cancelled); nothing when none is.
  virtual void dismiss() = 0;

  // Main executor only: a PIN dialog or a wait window is up.
  virtual bool isPresenting() const = 0;
};

// The 24-word recovery-phrase dialog. The phrase is a secret from the
// fields on: its lower-case words separated by single spaces, in one
// SecureBytes.
class RecoveryPromptPort {
 public:
  virtual ~RecoveryPromptPort() = default;

  // Answers a check of the phrase on the main executor, once.
  using Verify = std::function<void(const SecureBytes& phrase, std::function<void(bool)> reply)>;

  // Main executor only; modal. The dialog keeps itself open while a field is
  // empty or `verify` answers false; `answer` runs once on the main executor
  // with the accepted phrase, or none when the user cancelled.
  virtual void request(const std::string& vaultLabel, PINPurpose purpose, Verify verify,
                       std::function<void(std::optional<SecureBytes>)> answer) = 0;
};

// Local notifications. The body of each notice is the shell's text.
class NotifierPort {
 public:
  virtual ~NotifierPort() = default;
  // Main executor; returns at once; reports nothing.
  virtual void post(const VaultNotice& notice, const std::string& vaultLabel) = 0;
};

// A modal alert with the product's styling: a title, an informative text or
// styled rows, and buttons, the first of which is the default.
struct AlertRow {
  enum class Style { heading, body, note, bold };
  Style style = Style::body;
  std::string text;
  bool operator==(const AlertRow&) const = default;
};

struct AlertRequest {
  std::string title;
  std::string message;         // informative text; may be empty
  std::vector<AlertRow> rows;  // shown under the title when not empty
  int rowsWidth = 340;         // points
  std::vector<std::string> buttons{"OK"};
  std::optional<std::size_t> escapeButton;  // the button that Escape presses
  bool warning = false;
  bool largeTitle = false;
  bool operator==(const AlertRequest&) const = default;
};

class AlertPort {
 public:
  virtual ~AlertPort() = default;
  // Main executor only; activates the application and runs the alert
  // modally. `answered` runs once on the main executor with the index of the
  // button that ended it (the Escape button's index when it was closed).
  virtual void present(AlertRequest request, std::function<void(std::size_t button)> answered) = 0;
};

// The alert of a drive whose volume stays busy, at most one per drive.
class LockStuckAlertPort {
 public:
  virtual ~LockStuckAlertPort() = default;
  // Main executor; returns at once. Names the drive and lists the holders;
  // its "Quit These Apps and Lock" button asks them to quit and about two
  // seconds later runs onQuitAndRetry on the main executor.
  virtual void present(const std::string& vaultID, const std::string& label, const std::string& mountPath,
                       const std::vector<VolumeHolder>& holders, std::function<void()> onQuitAndRetry) = 0;
  // Main executor; closes that drive's alert when one is up.
  virtual void dismiss(const std::string& vaultID) = 0;

  // Main executor; returns at once. The question of a lock the user chose
  // while programs hold the drive: names the drive and the programs, and
  // asks whether to close them and lock, or to keep the drive unlocked. At
  // most one per drive. `answer` runs at most once, on the main executor:
  // true to close them and lock, false to keep the drive unlocked (also when
  // the question is closed); never after dismissQuestion.
  virtual void ask(const std::string& vaultID, const std::string& label, const std::vector<VolumeHolder>& holders,
                   std::function<void(bool closeAndLock)> answer) = 0;
  // Main executor; closes that drive's question, unanswered, when one is up.
  virtual void dismissQuestion(const std::string& vaultID) = 0;
};

// The desktop: the file manager and the application's own activation.
class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  // Main executor; returns at once. Shows the volume in the file manager,
  // its first entry selected when it has one.
  virtual void openVolume(const std::string& path) = 0;
  // Main executor; opens the key-support web page.
  virtual void openKeySupportPage() = 0;
  // Main executor; brings the application's windows to the front.
  virtual void activate() = 0;
};

// Every port, as the registry hands them to its items.
struct UserInterface {
  std::shared_ptr<PINPromptPort> pin;
  std::shared_ptr<RecoveryPromptPort> recovery;
  std::shared_ptr<NotifierPort> notifier;
  std::shared_ptr<AlertPort> alerts;
  std::shared_ptr<LockStuckAlertPort> lockStuck;
  std::shared_ptr<DesktopPort> desktop;
};

}  // namespace kavri
