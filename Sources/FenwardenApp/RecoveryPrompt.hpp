// The modal dialog in which the user types a drive's 24 recovery words. The
// caller's check runs before the dialog closes, so a wrong phrase keeps it
// open with an error line; only an accepted phrase is returned. The words go
// from the fields straight into one SecureBytes (lower-case, single spaces);
// every field buffer is overwritten before Qt frees it.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

class AlertDialog;

class RecoveryPrompt {
 public:
  // May run a nested event loop; the dialog's buttons wait meanwhile.
  using Verify = std::function<bool(const SecureBytes& phrase)>;

  static constexpr int wordCount = 24;

  // Main thread, modal. The phrase `verify` accepted, or none when the user
  // cancelled. With `repair`, the dialog says the phrase is for a repair.
  static std::optional<SecureBytes> request(const QString& vaultLabel, Verify verify, bool repair = false);
  static inline const QString repairTitle = QStringLiteral("Repair KAVRI Drive with recovery phrase");

  // Where the words are: the runs (start, length) of characters whose
  // lower-case form is "a" to "z".
  static std::vector<std::pair<qsizetype, qsizetype>> wordRuns(const QString& text);
  // The lower-case form of a word character.
  static char16_t wordLetter(QChar c);
  // The words of those runs, lower-cased (tests).
  static QStringList parse(const QString& text);
  // One field's word when unlocking: its runs' letters joined (tests).
  static QString joinedWord(const QString& text);

  // The dialog built but not run, and the answer once it ended (tests).
  struct Dialog {
    std::unique_ptr<AlertDialog> alert;
    std::function<std::optional<SecureBytes>(int response)> answer;
  };
  static Dialog make(Verify verify, bool repair = false);
};

}  // namespace kavri
