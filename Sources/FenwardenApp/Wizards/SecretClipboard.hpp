// Puts a secret (the recovery phrase) on the clipboard so that clipboard
// managers leave it out of their history, and takes it off again when the
// window that copied it ends, unless the user has copied something else
// since. The clipboard gets the secret as SecretMimeData: its text is made
// only when a program asks for it, and overwritten once the clipboard lets
// go of it or the window ends, whichever comes first.
#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>

#include "FenwardenCore/SecureBytes.hpp"

class QClipboard;

namespace kavri {

class SecretMimeData;

class SecretClipboard {
 public:
  // The MIME entry with which password managers mark what no clipboard
  // history may keep.
  static inline const QString hintType = QStringLiteral("x-kde-passwordManagerHint");
  static inline const QByteArray hintValue = QByteArrayLiteral("secret");

  // Null: the application's clipboard.
  explicit SecretClipboard(QClipboard* clipboard = nullptr);
  ~SecretClipboard();
  SecretClipboard(const SecretClipboard&) = delete;
  SecretClipboard& operator=(const SecretClipboard&) = delete;

  // Replaces the clipboard's contents with the UTF-8 text, which is shared,
  // not copied, and wiped with what was served of it; false when the
  // clipboard did not take it.
  bool copy(SecureBytes text);
  // Whether the clipboard still holds the last text copied.
  bool holdsOurs() const;
  // Empties the clipboard when it still holds the last text copied, and
  // overwrites that text and every copy served of it.
  void clearIfOurs();

 private:
  QClipboard* clipboard() const;
  void release();

  QClipboard* clipboard_;
  // Owned by the clipboard, which deletes it when it lets go; null then.
  QPointer<SecretMimeData> held_;
};

}  // namespace kavri
