#include "FenwardenApp/Wizards/CreateVaultRules.hpp"

namespace kavri::CreateVaultRules {

namespace {

bool isBlank(QChar c) { return c == QChar('\t') || c.category() == QChar::Separator_Space; }

}  // namespace

std::optional<QString> pinLengthError(const QString& pin, int minimumLength) {
  const auto bytes = pin.toUtf8().size();
  // A key that reports no minimum still gets no empty PIN.
  if (pin.isEmpty() || bytes < minimumLength) return pinTooShort.arg(minimumLength);
  if (bytes > maximumPINBytes) return pinTooLong;
  return std::nullopt;
}

std::optional<QString> newPINError(const QString& pin, const QString& confirmation, int minimumLength) {
  if (auto length = pinLengthError(pin, minimumLength)) return length;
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

QString clipboardText(const std::vector<SecureBytes>& words) {
  // Built in one buffer of its final size: no shorter copy of the phrase is
  // made and dropped on the way.
  qsizetype length = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    length += (i > 0 ? 1 : 0) + QString::number(static_cast<qulonglong>(i + 1)).size() + 2 +
              static_cast<qsizetype>(words[i].size());
  }
  QString text;
  text.reserve(length);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text.append(QChar('\n'));
    text.append(QString::number(static_cast<qulonglong>(i + 1)));
    text.append(QLatin1StringView(". "));
    // The word list is ASCII.
    for (const std::uint8_t b : words[i].bytes()) text.append(b < 0x80 ? QChar(b) : QChar(QChar::ReplacementCharacter));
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
