// The modal dialog in which the user types a drive's 24 recovery words. The
// caller's check runs before the dialog closes, so a wrong phrase keeps it
// open with an error line; only an accepted phrase is returned.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kavri {

class AlertDialog;

class RecoveryPrompt {
 public:
  using Verify = std::function<bool(const QStringList& words)>;

  static constexpr int wordCount = 24;

  // Main thread, modal. The 24 lower-case words `verify` accepted, or none
  // when the user cancelled.
  static std::optional<QStringList> request(const QString& vaultLabel, Verify verify);

  // Lower-cases the text and cuts it at every character outside "a" to "z",
  // keeping the non-empty pieces in order.
  static QStringList parse(const QString& text);
  // One field's word when unlocking: lower-cased, only "a" to "z" kept, the
  // pieces joined.
  static QString joinedWord(const QString& text);

  // The dialog built but not run, and the answer once it ended (tests).
  struct Dialog {
    std::unique_ptr<AlertDialog> alert;
    std::function<std::optional<QStringList>(int response)> answer;
  };
  static Dialog make(Verify verify);
};

}  // namespace kavri
