// The question of a lock the user chose from the menu while programs hold
// the drive: it names the drive and the programs and asks whether to close
// them and lock, or to keep the drive unlocked. Nothing is closed without
// the user's yes. At most one per drive; it closes unanswered when the
// drive's lock ends another way (the key pulled, sleep, quit).
#pragma once

#include <QString>

#include <functional>
#include <vector>

#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class AlertDialog;

class LockQuestion {
 public:
  static constexpr const char* closeAndLockTitle = "Close Them and Lock";
  static constexpr const char* keepUnlockedTitle = "Keep Unlocked";

  // Returns at once; the question is shown on the main thread's next turn.
  // answer runs once with true for "Close Them and Lock", false for "Keep
  // Unlocked" or a closed window; never after dismiss().
  static void ask(const QString& vaultID, const QString& label, const std::vector<VolumeHolder>& holders,
                  std::function<void(bool closeAndLock)> answer);
  // Closes that drive's question, unanswered, when one is up.
  static void dismiss(const QString& vaultID);

  // The registered question of a drive, or null.
  static AlertDialog* questionFor(const QString& vaultID);
  // "• name" lines, each program once with how many there are ("• bash (2)").
  static QString programList(const std::vector<VolumeHolder>& holders);
  // The question built but not shown (tests and screenshots look at it).
  static AlertDialog* make(const QString& label, const std::vector<VolumeHolder>& holders);

  static void resetForTesting();
};

}  // namespace kavri
