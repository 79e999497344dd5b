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
  QString text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += QChar('\n');
    text += QStringLiteral("%1. %2").arg(i + 1).arg(wordText(words[i]));
  }
  return text;
}

}  // namespace kavri::CreateVaultRules
