// Puts a secret (the recovery phrase) on the clipboard so that clipboard
// managers leave it out of their history, and takes it off again when the
// window that copied it ends, unless the user has copied something else
// since. The clipboard's copy is the very buffer handed in, shared: once the
// clipboard lets go of it this object is its last holder and overwrites it.
#pragma once

#include <QByteArray>
#include <QString>

class QClipboard;

namespace kavri {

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

  // Replaces the clipboard's contents with the text, which this object
  // keeps and wipes; false when the clipboard did not take it.
  bool copy(QString text);
  // Whether the clipboard still holds the last text copied.
  bool holdsOurs() const;
  // Empties the clipboard when it still holds the last text copied, and
  // overwrites that text.
  void clearIfOurs();

 private:
  QClipboard* clipboard() const;
  void release();

  QClipboard* clipboard_;
  QString held_;  // empty: nothing copied, or already cleared
};

}  // namespace kavri
