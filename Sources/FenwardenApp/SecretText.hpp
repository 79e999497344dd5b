// Typed secrets (PINs, recovery words) leaving a line edit. Qt hands out its
// text implicitly shared, so holding a copy while the field lets go makes us
// the buffer's last holder: that buffer is overwritten before it is freed.
#pragma once

#include <QString>

#include <optional>

#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/PINRule.hpp"

class QLineEdit;

namespace kavri::SecretText {

// Overwrites the text's characters when nothing else shares its buffer.
void wipe(QString& text);
// Empties the field, overwriting the buffer that held its text.
void clearField(QLineEdit* field);
// Puts `text` into the field, overwriting the buffer of the text it held.
void replaceField(QLineEdit* field, const QString& text);
// Makes a PIN field refuse any edit that would put a NUL character in it: a
// key takes its PIN as a C string, cut short at the first NUL.
void refuseNUL(QLineEdit* field);
// The text as UTF-8 in locked memory, none when it is empty. A surrogate
// without its partner is written in its own three-byte form, never replaced,
// so the PIN rule sees it and refuses it.
std::optional<SecureBytes> utf8(const QString& text);
// What the PIN rule finds wrong with the text, judged on its UTF-8 (as
// utf8()), which is wiped after; empty text is too short.
std::optional<PINRule::Fault> pinFault(const QString& text, int minimumLength);
// The field's text as UTF-8 (as utf8()) in locked memory, the field emptied and every
// transient copy overwritten; none when the field was empty.
std::optional<SecureBytes> take(QLineEdit* field);

}  // namespace kavri::SecretText
