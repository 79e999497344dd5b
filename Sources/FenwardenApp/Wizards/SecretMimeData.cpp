#include "FenwardenApp/Wizards/SecretMimeData.hpp"

#include <QGuiApplication>

namespace kavri {

namespace {

// Overwrites the buffer in place, whoever else still shares it: the
// clipboard has let go, and what a late reader gets is zeros.
void overwrite(QByteArray& bytes) {
  if (!bytes.isEmpty()) secureWipe(const_cast<char*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
  bytes = QByteArray();
}

void overwrite(QString& text) {
  if (!text.isEmpty()) {
    secureWipe(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  text = QString();
}

}  // namespace

SecretMimeData::SecretMimeData(SecureBytes text, QString hintType, QByteArray hintValue)
    : text_(std::move(text)), hintType_(std::move(hintType)), hintValue_(std::move(hintValue)) {}

SecretMimeData::~SecretMimeData() { wipe(); }

bool SecretMimeData::offersPlain() const {
  return QGuiApplication::platformName() != QStringLiteral("wayland");
}

QStringList SecretMimeData::formats() const {
  if (wiped_) return {};
  QStringList offered;
  if (offersPlain()) offered << plainType;
  offered << utf8Type << hintType_;
  return offered;
}

bool SecretMimeData::hasFormat(const QString& mimeType) const {
  // Asked by name, plain text is there too (QMimeData::hasText), even where
  // it is not offered to other programs.
  if (wiped_) return false;
  return mimeType == plainType || mimeType == utf8Type || mimeType == hintType_;
}

QVariant SecretMimeData::retrieveData(const QString& mimeType, QMetaType type) const {
  if (wiped_) return {};
  if (mimeType == hintType_) return hintValue_;
  if (mimeType != plainType && mimeType != utf8Type) return {};
  const auto bytes = text_.bytes();
  if (type.id() == QMetaType::QString) {
    if (utf16_.isEmpty()) {
      utf16_ = QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }
    return utf16_;
  }
  if (utf8_.isEmpty()) utf8_ = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return utf8_;
}

void SecretMimeData::wipe() {
  wiped_ = true;
  text_.zeroize();
  overwrite(utf8_);
  overwrite(utf16_);
}

}  // namespace kavri
