// The window in which the user takes one of a drive's security keys away
// from it, for example a lost key. It lists the keys as the drive's header on
// disk holds them, offers "Remove" only where the drive keeps the recovery
// phrase and at least one other way to unlock, asks first, and has the
// registry revoke the key. The recovery phrase is never listed.
//
// Nothing is cached: every redraw reads the header from disk again.
#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "FenwardenApp/Wizards/WizardWindow.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/VaultLayout.hpp"

class QLabel;

namespace kavri {

class RemoveKeyView : public WizardWindow {
 public:
  static inline const QString title = QStringLiteral("Remove a key");
  static inline const QString explanation = QStringLiteral(
      "Remove a lost key or one you no longer want to use with this KAVRI Drive. Once removed, the key can no "
      "longer unlock the KAVRI Drive.");
  static inline const QString blockedNote = QStringLiteral("Add another key before you can remove this one.");
  static inline const QString confirmMessage = QStringLiteral(
      u"This key will no longer unlock your KAVRI Drive. To use it again, you\u2019ll need to add it back.");

  struct Services {
    // Removes one unlocker from the drive's header and then calls `done` on
    // the main thread, with the reason it refused or failed (null when the
    // key is gone). The app binds the registry's revokeKey to the drive's
    // item.
    std::function<void(const std::string& unlockerID, std::function<void(std::exception_ptr)> done)> revokeKey;
    // Asks before a removal: title, message, confirm title. Production:
    // the standard destructive confirmation.
    std::function<bool(const QString&, const QString&, const QString&)> confirm;
    // Production: the header store's load with its fall-backs.
    std::function<Header(const VaultLayout&)> loadHeader;
  };

  // `onClose` ends the window ("OK", "Close"); unset services take their
  // production forms, except revokeKey, which the app must supply.
  RemoveKeyView(VaultLayout layout, std::function<void()> onClose, Services services, QWidget* parent = nullptr);

  // The key's title: its label ("First key" reads "Primary key"), else its id.
  static QString displayLabel(const Unlocker& key);
  // The key's second line: "<id> · Added <yyyy-MM-dd>" for a strict internet
  // date-time, in the local time zone; else the id alone.
  static QString detail(const Unlocker& key);

  // Reads the header again and shows it; the app calls it whenever the
  // drive's item publishes a change.
  void redraw();

  int revision() const noexcept { return revision_; }
  std::optional<QString> error() const { return error_; }

 private:
  QWidget* list(const Header& header);
  QWidget* row(const Unlocker& key, const Header& header);
  void showLoadFailure(const QString& message);
  void confirmRevoke(const Unlocker& key);
  void revoked(std::exception_ptr error);

  VaultLayout layout_;
  std::function<void()> onClose_;
  Services services_;
  int revision_ = 0;
  std::optional<QString> error_;
};

}  // namespace kavri
