// Drive notices as desktop notifications (org.freedesktop.Notifications on
// the session bus, app name "KAVRI"). A notification stands only while what
// it says holds: each drive has one at a time, so a drive's later notice
// replaces its earlier one ("Touch your key to unlock" gives way to the
// outcome), and a touch request the drive no longer waits for is withdrawn.
// A lasting fact about this desktop is told once, not at every start.
// Without a session bus or a notification server the notice goes to
// standard error as "[<label>] <body>".
#pragma once

#include <QString>

#include <string>

#include "VaultKit/VaultNotice.hpp"

namespace kavri {

class SettingsStore;

class AppNotifier {
 public:
  // Returns at once; delivery is asynchronous and its failure is only logged
  // to standard error as above. Main thread.
  static void post(const VaultNotice& notice, const QString& vaultLabel);
  // A notice in `slot` replaces the one the slot shows; an empty slot gives
  // a notice of its own.
  static void post(const QString& title, const QString& body, const QString& slot = {});
  // Takes the slot's notice off the screen, if it shows one.
  static void withdraw(const QString& slot);
  // The drive's state, as it changes: a touch request is withdrawn once the
  // drive no longer waits for the touch (a failed, cancelled or finished
  // attempt).
  static void settleTouchRequest(const QString& vaultLabel, bool awaitingTouch);
  // The drive's state, as it changes: "Unlocked and mounted" is withdrawn
  // once the drive is locked (by Quit too, which says nothing of its own).
  static void settleMountedNotice(const QString& vaultLabel, bool locked);
  // Tells a lasting fact under `key` once: not again while `settings`
  // remember that the same text was told. Answers whether it was posted.
  static bool postOnce(SettingsStore& settings, const std::string& key, const QString& title, const QString& body);
  // The slot a drive's notices share.
  static QString driveSlot(const QString& vaultLabel);
};

}  // namespace kavri
