#include "FenwardenApp/SecretText.hpp"

#include <QByteArray>
#include <QLineEdit>
#include <QValidator>

#include <string_view>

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

void refuseNUL(QLineEdit* field) { field->setValidator(new NoNULValidator(field)); }

std::optional<SecureBytes> take(QLineEdit* field) {
  QString text = field->text();
  field->clear();
  std::optional<SecureBytes> secret;
  if (!text.isEmpty()) {
    QByteArray utf8 = text.toUtf8();
    if (!utf8.isEmpty()) secret = SecureBytes::fromText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    secureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
  }
  wipe(text);
  return secret;
}

}  // namespace kavri::SecretText
