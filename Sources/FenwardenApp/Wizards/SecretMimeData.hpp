// A secret (the recovery phrase) as the clipboard's data. No text of it is
// made until a program asks; then one UTF-8 and at most one UTF-16 buffer
// are made, handed out shared for every later request, and overwritten when
// the clipboard lets go of this object or its owner wipes it. Qt's own
// QMimeData would keep the text for as long as the clipboard lives, and its
// conversions for other programs would leave copies in freed memory.
//
// What is offered: UTF-8 text, as every desktop asks for it. Under Wayland
// the bare "text/plain" is left out of the offer: Qt answers a request for it
// with a UTF-8 conversion of its own, which nobody wipes; every Wayland
// client asks for the UTF-8 type. Under X11 a client that asks for Latin-1
// (STRING, TEXT) gets a conversion Qt makes and frees unwiped; UTF8_STRING,
// which desktop programs ask for, is served from the buffer here.
#pragma once

#include <QByteArray>
#include <QMimeData>
#include <QString>
#include <QStringList>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

class SecretMimeData final : public QMimeData {
  Q_OBJECT

 public:
  static inline const QString utf8Type = QStringLiteral("text/plain;charset=utf-8");
  static inline const QString plainType = QStringLiteral("text/plain");

  // `text`: UTF-8, shared, not copied; `hint`: a MIME entry that tells
  // clipboard histories to leave the text out, offered beside it.
  SecretMimeData(SecureBytes text, QString hintType, QByteArray hintValue);
  ~SecretMimeData() override;

  QStringList formats() const override;
  bool hasFormat(const QString& mimeType) const override;

  // Overwrites the text and every buffer handed out; from then on nothing is
  // served.
  void wipe();

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

 private:
  bool offersPlain() const;

  SecureBytes text_;
  QString hintType_;
  QByteArray hintValue_;
  bool wiped_ = false;
  // Made on the first request and handed out shared from then on.
  mutable QByteArray utf8_;
  mutable QString utf16_;
};

}  // namespace kavri
