/*
 * Carries typed secrets out of a line edit and turns them into UTF-8 bytes. The functions that
 * empty or refill a field keep one order: copy its text, make the field let go, then wipe the
 * copy, because wipe() skips a buffer that is still shared. take() puts the utf8() conversion
 * before that wipe, and pinFault() runs the same conversion on text the caller keeps.
 */
#include "FenwardenApp/SecretText.hpp"

#include <QLineEdit>
#include <QValidator>

#include <cstdint>

namespace kavri::SecretText {

void wipe(QString& text) {
  // A shared buffer is someone else's to wipe; data() would only copy it.
  if (!text.isEmpty() && text.isDetached()) secureWipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

void clearField(QLineEdit* field) {
  QString held = field->text();
  field->clear();
  wipe(held);
}

void replaceField(QLineEdit* field, const QString& text) {
  QString held = field->text();
  field->setText(text);
  wipe(held);
}

namespace {

class NoNULValidator final : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& /*position*/) const override {
    return input.contains(QChar(u'\0')) ? Invalid : Acceptable;
  }
};

}  // namespace

// The field is the validator's parent and so deletes it; a validator set on the field earlier is
// replaced.
void refuseNUL(QLineEdit* field) { field->setValidator(new NoNULValidator(field)); }

std::optional<SecureBytes> utf8(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  // Each UTF-16 unit takes at most three bytes; a pair takes four for two.
  SecureBytes room(static_cast<std::ptrdiff_t>(text.size()) * 3);
  const auto out = room.mutableBytes();
  std::size_t n = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    char32_t c = text[i].unicode();
    // A pair becomes one code point: D83D DD11 is U+1F511, written as F0 9F 94 91. A lone D800
    // skips this branch and ends up in the three-byte one as ED A0 80.
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text[i], text[i + 1]);
      ++i;
    }
    if (c < 0x80) {
      out[n++] = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
      out[n++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[n++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
      out[n++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
      out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
      out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
  }
  // Built before room is zeroized; the other way round it would hold n zeros.
  SecureBytes exact(out.first(n));
  room.zeroize();
  return exact;
}

std::optional<PINRule::Fault> pinFault(const QString& text, int minimumLength) {
  const std::optional<SecureBytes> bytes = utf8(text);
  // Empty text has no bytes to hand to the rule, so its fault is chosen here.
  const auto fault = bytes ? PINRule::check(bytes->bytes(), minimumLength) : PINRule::Fault::tooShort;
  if (bytes) bytes->zeroize();
  return fault;
}

std::optional<SecureBytes> take(QLineEdit* field) {
  QString text = field->text();
  field->clear();
  std::optional<SecureBytes> secret = utf8(text);
  wipe(text);
  return secret;
}

}  // namespace kavri::SecretText
