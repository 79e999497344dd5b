// Drive notices as desktop notifications (org.freedesktop.Notifications on
// the session bus, app name "KAVRI"). Each notice becomes a notification of
// its own; none replaces an earlier one. Without a session bus or a
// notification server the notice goes to standard error as
// "[<label>] <body>".
#pragma once

#include <QString>

#include "VaultKit/VaultNotice.hpp"

namespace kavri {

class AppNotifier {
 public:
  // Returns at once; delivery is asynchronous and its failure is only logged
  // to standard error as above.
  static void post(const VaultNotice& notice, const QString& vaultLabel);
  static void post(const QString& title, const QString& body);
  // Desktop notifications need no permission; kept for the start-up step
  // that asks for it.
  static void requestPermission() {}
};

}  // namespace kavri
