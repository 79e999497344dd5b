// The alert for a drive that cannot be ejected because applications keep
// files open on it: it names the drive and the processes, can ask them to
// quit, and closes by itself when the drive finally locks. At most one per
// drive.
#pragma once

#include <sys/types.h>

#include <QString>

#include <filesystem>
#include <functional>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "VolumeKit/VolumeManager.hpp"

namespace kavri {

class AlertDialog;

class LockStuckAlert {
 public:
  // Returns at once; the alert is shown on the main thread's next turn.
  // onQuitAndRetry runs on the main thread two seconds after the holders
  // were asked to quit.
  static void present(const QString& vaultID, const QString& label, const QString& mountPath,
                      const std::vector<VolumeHolder>& holders, std::function<void()> onQuitAndRetry);
  // Closes that drive's alert (answering nothing) when it is up.
  static void dismiss(const QString& vaultID);

  // The registered alert of a drive, or null.
  static AlertDialog* alertFor(const QString& vaultID);

  // "• name (pid N)" lines, or the system-process sentence without holders.
  static QString holderList(const std::vector<VolumeHolder>& holders);

  // Sends SIGTERM to each holder, skipping pid 1 and below, this process,
  // and every process that no longer holds the volume right now.
  static void quit(const std::vector<VolumeHolder>& holders, const std::filesystem::path& mountPath);

  // Test seams: the clock and executor of the retry pause, and the check
  // and the signal of quit().
  struct Environment {
    ClockPtr clock;
    ExecutorPtr mainExecutor;
    std::function<bool(pid_t, const std::filesystem::path&)> stillHolds;
    std::function<void(pid_t)> terminate;
  };
  static void setEnvironmentForTesting(Environment environment);
  static void resetForTesting();
};

}  // namespace kavri
