// The windows between the user and a security-key operation: the modal PIN
// dialog and two modeless wait windows ("insert your key", "touch your key").
//
// Callable from any thread. A request from another thread (a key operation's
// PIN callback) shows the dialog with open() on the main thread and blocks
// only the calling thread until it is answered; nothing nests, so a later
// dialog never keeps an earlier caller waiting. Every answer starts as none,
// and shutdown() answers none to every waiting thread, so quitting never
// leaves a key operation blocked.
//
// One process-wide session records which window is up and its generation,
// so a key removal, a finished unlock or a new prompt closes only the window
// that was up when it asked, never a newer one.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/PINRule.hpp"

class QWidget;

namespace kavri {

class PINPrompt {
 public:
  enum class Purpose { create, unlock, repair };
  static QString title(Purpose purpose);

  static inline const QString enterPIN = QStringLiteral("Enter your PIN.");
  static inline const QString touchMessage = QStringLiteral("Touch your key when it blinks.");
  static inline const QString insertMessage = QStringLiteral("Insert your key and touch it to unlock.");
  static inline const QString insertToRepairMessage = QStringLiteral("Insert your key and touch it to repair.");
  static inline const QString useRecoveryButton = QStringLiteral(u"Use the recovery phrase instead\u2026");

  // Why a typed PIN (or decoy password) is not sent on, or nothing: the
  // PIN rule (PINRule) every field and the key layer share, so a PIN no key
  // takes never spends one of the key's tries. An empty entry is a cancel,
  // not an error.
  static std::optional<QString> typedPINError(const QString& typed);
  static constexpr int minimumPINCharacters = PINRule::minimumCodePoints;

  // Any thread; blocks until answered. The typed PIN's UTF-8 bytes, or none
  // on Cancel, an empty entry, a dismissal or quitting. After OK the touch
  // window is shown.
  static std::optional<SecureBytes> request(const QString& vaultLabel, Purpose purpose);
  // Any thread; blocks. As request(), with the touch window only when
  // thenWait.
  static std::optional<SecureBytes> prompt(const QString& vaultLabel, bool thenWait, Purpose purpose);
  // Main thread only; runs the dialog and returns its answer.
  static std::optional<SecureBytes> promptOnMain(const QString& vaultLabel, bool thenWait, Purpose purpose);

  // Any thread; return at once.
  // The insert window's Cancel runs onCancel; its way to the recovery phrase
  // (shown only with a hook for it) closes the window, then runs
  // onUseRecovery.
  static void showWaitingForInsert(const QString& vaultLabel, std::function<void()> onCancel,
                                   std::function<void()> onUseRecovery = {}, Purpose purpose = Purpose::unlock);
  static void showWaitingForTouch(const QString& vaultLabel, Purpose purpose);
  static void dismiss();

  static bool isPresenting();

  // Quitting: closes whatever is up and answers none to every waiting
  // thread; later requests answer none at once.
  static void shutdown();

  // Cancels every security-key operation in flight (the touch window's
  // Cancel). Production: the security-key layer's own.
  static void setCancelInFlight(std::function<void()> cancel);

  // Tests: the window that is up, the session generation, a fresh session.
  static QWidget* currentWindow();
  static std::uint64_t generation();
  static void resetForTesting();
};

}  // namespace kavri
