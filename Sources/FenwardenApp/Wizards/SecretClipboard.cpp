#include "FenwardenApp/Wizards/SecretClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "FenwardenApp/SecretText.hpp"

namespace kavri {

SecretClipboard::SecretClipboard(QClipboard* clipboard) : clipboard_(clipboard) {}

SecretClipboard::~SecretClipboard() { clearIfOurs(); }

QClipboard* SecretClipboard::clipboard() const {
  if (clipboard_ != nullptr) return clipboard_;
  // Once the application object is gone there is no clipboard to clear.
  return QGuiApplication::instance() != nullptr ? QGuiApplication::clipboard() : nullptr;
}

bool SecretClipboard::copy(QString text) {
  QClipboard* board = clipboard();
  if (board == nullptr) {
    SecretText::wipe(text);
    return false;
  }
  board->clear();
  release();
  held_ = std::move(text);
  auto* data = new QMimeData;
  data->setText(held_);
  data->setData(hintType, hintValue);
  board->setMimeData(data);
  if (!holdsOurs()) {
    board->clear();
    release();
    return false;
  }
  return true;
}

bool SecretClipboard::holdsOurs() const {
  if (held_.isEmpty()) return false;
  QClipboard* board = clipboard();
  if (board == nullptr) return false;
  const QMimeData* now = board->mimeData();
  // Compared in place: no copy of the text is made to tell.
  return now != nullptr && now->hasText() && now->text() == held_;
}

void SecretClipboard::clearIfOurs() {
  if (holdsOurs()) clipboard()->clear();
  release();
}

void SecretClipboard::release() {
  // The clipboard dropped its mime data, and with it its share of the text,
  // when it was cleared or took another's copy: this is the last holder.
  SecretText::wipe(held_);
}

}  // namespace kavri
