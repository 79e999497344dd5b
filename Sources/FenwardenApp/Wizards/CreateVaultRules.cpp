/*
 * Turns the PIN rule's faults into messages and handles recovery words as text. Nothing here keeps
 * state, so each result depends only on the arguments. newPINError builds on pinError and adds the
 * comparison of the two entries, while trimBlanks and the SecureBytes form of answerMatches share
 * isBlank and so agree on what surrounds an answer. clipboardText measures its text first, then
 * fills one buffer of exactly that size.
 */
#include "FenwardenApp/Wizards/CreateVaultRules.hpp"

#include <algorithm>
#include <string>

#include "FenwardenApp/SecretText.hpp"

namespace kavri::CreateVaultRules {

namespace {

// The tab is a control character, outside Separator_Space, so it is named apart; a no-break space
// is in that category and counts as blank.
bool isBlank(QChar c) { return c == QChar('\t') || c.category() == QChar::Separator_Space; }

}  // namespace

std::optional<QString> pinError(const QString& pin, int minimumLength) {
  const auto fault = SecretText::pinFault(pin, minimumLength);
  if (!fault) return std::nullopt;
  switch (*fault) {
    case PINRule::Fault::containsNUL: return pinWithNUL;
    case PINRule::Fault::unpairedSurrogate:
    case PINRule::Fault::notText: return pinBrokenCharacter;
    case PINRule::Fault::tooShort: return pinTooShort.arg(std::max(minimumLength, PINRule::minimumCodePoints));
    case PINRule::Fault::tooLong: return pinTooLong;
  }
  return pinTooLong;
}

std::optional<QString> newPINError(const QString& pin, const QString& confirmation, int minimumLength) {
  // The rule comes first, so a broken PIN is reported as such even when the entries also differ.
  if (auto broken = pinError(pin, minimumLength)) return broken;
  if (pin.normalized(QString::NormalizationForm_C) != confirmation.normalized(QString::NormalizationForm_C)) {
    return pinMismatch;
  }
  return std::nullopt;
}

QString trimBlanks(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

bool answerMatches(const QString& typed, const QString& word) {
  return trimBlanks(typed).toLower() == word.toLower();
}

QString wordText(const SecureBytes& word) {
  const auto bytes = word.bytes();
  return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

std::optional<SecureBytes> clipboardText(const std::vector<SecureBytes>& words) {
  if (words.empty()) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The words "ab" and "cde" give 1 + 2 + 2 = 5 and 1 + 1 + 2 + 3 = 7, so 12 bytes. The writes
    // below must mirror this sum, or n leaves the buffer's end.
    length += (i > 0 ? 1 : 0) + std::to_string(i + 1).size() + 2 + words[i].size();
  }
  SecureBytes text(static_cast<std::ptrdiff_t>(length));
  const auto out = text.mutableBytes();
  std::size_t n = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out[n++] = '\n';
    for (const char digit : std::to_string(i + 1)) out[n++] = static_cast<std::uint8_t>(digit);
    out[n++] = '.';
    out[n++] = ' ';
    for (const std::uint8_t b : words[i].bytes()) out[n++] = b;
  }
  return text;
}

bool answerMatches(const QString& typed, const SecureBytes& word) {
  // Compared character by character: neither the answer nor the word is
  // copied into a text of its own.
  qsizetype begin = 0;
  qsizetype end = typed.size();
  while (begin < end && isBlank(typed[begin])) ++begin;
  while (end > begin && isBlank(typed[end - 1])) --end;
  const auto bytes = word.bytes();
  // Compares UTF-16 units with bytes, which are equal in number for an ASCII word.
  if (end - begin != static_cast<qsizetype>(bytes.size())) return false;
  bool same = true;
  for (qsizetype i = 0; i < end - begin; ++i) {
    const QChar letter = typed[begin + i].toLower();
    const QChar expected = QChar(bytes[static_cast<std::size_t>(i)]).toLower();
    same = same && letter == expected;
  }
  return same;
}

}  // namespace kavri::CreateVaultRules
