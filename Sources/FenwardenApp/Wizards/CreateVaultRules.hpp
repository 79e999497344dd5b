// The rules of the create-drive wizard that need no window: the new-PIN
// check, the recovery quiz's comparison and the phrase's clipboard text.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/PINRule.hpp"

namespace kavri::CreateVaultRules {

inline const QString pinTooShort = QStringLiteral("At least %1 characters.");
inline const QString pinWithNUL = QStringLiteral(u"A PIN can\u2019t contain the NUL character.");
inline const QString pinBrokenCharacter =
    QStringLiteral(u"A PIN can\u2019t contain half of a character (an unpaired surrogate).");
inline const QString pinMismatch = QStringLiteral(u"The two PINs don\u2019t match.");
inline const QString pinTooLong =
    QStringLiteral("Too long: a PIN can have at most 63 bytes (an accented letter counts as two or more).");

// Why a new PIN cannot be set, or nothing: the PIN rule (PINRule), with the
// key's own minimum, then the two entries compared in their composed (NFC)
// form, so a letter typed precomposed in one field and decomposed in the
// other still matches.
std::optional<QString> newPINError(const QString& pin, const QString& confirmation, int minimumLength);
// The PIN rule alone, for every field where a PIN is typed; its message
// names the larger of the key's minimum and the rule's.
std::optional<QString> pinError(const QString& pin, int minimumLength);

// The answer with the blanks (space separators and tabs) around it removed;
// line breaks stay, so a pasted line with its line feed is wrong.
QString trimBlanks(const QString& text);
// Whether the typed answer is the word, ignoring surrounding blanks and case.
bool answerMatches(const QString& typed, const QString& word);
// The same against the word's own buffer, copying neither.
bool answerMatches(const QString& typed, const SecureBytes& word);

// One line per word, "<position from 1>. <word>", joined by line feeds, with
// none after the last, as UTF-8 in locked memory; none for no words.
std::optional<SecureBytes> clipboardText(const std::vector<SecureBytes>& words);
// The word as text, for showing it.
QString wordText(const SecureBytes& word);

}  // namespace kavri::CreateVaultRules
