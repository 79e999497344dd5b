#include "FenwardenApp/Wizards/SecretClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include "FenwardenApp/Wizards/SecretMimeData.hpp"

namespace kavri {

SecretClipboard::SecretClipboard(QClipboard* clipboard) : clipboard_(clipboard) {}

SecretClipboard::~SecretClipboard() { clearIfOurs(); }

QClipboard* SecretClipboard::clipboard() const {
  if (clipboard_ != nullptr) return clipboard_;
  // Once the application object is gone there is no clipboard to clear.
  return QGuiApplication::instance() != nullptr ? QGuiApplication::clipboard() : nullptr;
}

bool SecretClipboard::copy(SecureBytes text) {
  QClipboard* board = clipboard();
  if (board == nullptr) {
    text.zeroize();
    return false;
  }
  board->clear();
  release();
  held_ = new SecretMimeData(std::move(text), hintType, hintValue);
  board->setMimeData(held_);
  if (!holdsOurs()) {
    board->clear();
    release();
    return false;
  }
  return true;
}

bool SecretClipboard::holdsOurs() const {
  if (!held_) return false;
  QClipboard* board = clipboard();
  // Compared by identity: asking for the text would make a copy to tell.
  return board != nullptr && board->mimeData() == held_.data();
}

void SecretClipboard::clearIfOurs() {
  if (holdsOurs()) clipboard()->clear();
  release();
}

void SecretClipboard::release() {
  // The clipboard deletes the data, and with it the text, when it lets go;
  // data it still keeps after the window ended is wiped here.
  if (held_) held_->wipe();
  held_ = nullptr;
}

}  // namespace kavri
