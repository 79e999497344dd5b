#include "FenwardenApp/Wizards/SecretClipboard.hpp"

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>
#include <QMimeData>

namespace kavri {

SecretClipboard::SecretClipboard(QClipboard* clipboard) : clipboard_(clipboard) {}

SecretClipboard::~SecretClipboard() { clearIfOurs(); }

QClipboard* SecretClipboard::clipboard() const {
  if (clipboard_ != nullptr) return clipboard_;
  // Once the application object is gone there is no clipboard to clear.
  return QGuiApplication::instance() != nullptr ? QGuiApplication::clipboard() : nullptr;
}

QByteArray SecretClipboard::digest(const QString& text) {
  return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

bool SecretClipboard::copy(const QString& text) {
  QClipboard* board = clipboard();
  if (board == nullptr) return false;
  board->clear();
  auto* data = new QMimeData;
  data->setText(text);
  data->setData(hintType, hintValue);
  board->setMimeData(data);
  const QMimeData* now = board->mimeData();
  if (now == nullptr || now->text() != text) return false;
  digest_ = digest(text);
  return true;
}

bool SecretClipboard::holdsOurs() const {
  if (digest_.isEmpty()) return false;
  QClipboard* board = clipboard();
  if (board == nullptr) return false;
  const QMimeData* now = board->mimeData();
  return now != nullptr && now->hasText() && digest(now->text()) == digest_;
}

void SecretClipboard::clearIfOurs() {
  if (holdsOurs()) clipboard()->clear();
  digest_.clear();
}

}  // namespace kavri
