/*
 * Tells the user that a drive is still mounted and, on request, signals the processes holding it
 * and schedules another try. Alerts are registered by vault ID, and the queued showing, the finish
 * handler and dismiss() all consult that registry to see whether an alert is still current.
 * Choosing to quit runs quit() and then hands the retry callback to the clock. Clock, executor,
 * check and signal come from a replaceable environment, whose gaps are filled with the real ones
 * at each use.
 */
#include "FenwardenApp/LockStuckAlert.hpp"

#include <signal.h>
#include <unistd.h>

#include <QHash>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <chrono>

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "FenwardenApp/ProcessHolds.hpp"
#include "FenwardenApp/QtMainExecutor.hpp"

namespace kavri {

namespace {

QHash<QString, QPointer<AlertDialog>>& presenting() {
  static QHash<QString, QPointer<AlertDialog>> alerts;
  return alerts;
}

LockStuckAlert::Environment& environment() {
  static LockStuckAlert::Environment env;
  return env;
}

// Defaults go into a copy, so the stored environment keeps its gaps and a test may replace just
// one member, such as terminate, and leave the rest real.
LockStuckAlert::Environment currentEnvironment() {
  LockStuckAlert::Environment env = environment();
  if (!env.clock) env.clock = systemClock();
  if (!env.mainExecutor) env.mainExecutor = QtMainExecutor::create();
  if (!env.stillHolds) env.stillHolds = &processHoldsPath;
  if (!env.terminate) env.terminate = [](pid_t pid) { ::kill(pid, SIGTERM); };
  return env;
}

}  // namespace

void LockStuckAlert::setEnvironmentForTesting(Environment env) { environment() = std::move(env); }

void LockStuckAlert::resetForTesting() {
  environment() = {};
  for (auto& alert : presenting()) {
    if (alert) alert->deleteLater();
  }
  presenting().clear();
}

AlertDialog* LockStuckAlert::alertFor(const QString& vaultID) { return presenting().value(vaultID).data(); }

// Unlike LockQuestion::programList(), this gives every process its own line, since the pid tells
// them apart: two shells show as "bash (pid 41)" and "bash (pid 57)".
QString LockStuckAlert::holderList(const std::vector<VolumeHolder>& holders) {
  if (holders.empty()) {
    return QStringLiteral(
        "No app of yours was found holding it \u2014 it may be a system process (e.g. the search indexer).");
  }
  QStringList lines;
  for (const auto& holder : holders) {
    lines << QStringLiteral("\u2022 %1 (pid %2)").arg(QString::fromStdString(holder.command)).arg(holder.pid);
  }
  return lines.join(QLatin1Char('\n'));
}

void LockStuckAlert::quit(const std::vector<VolumeHolder>& holders, const std::filesystem::path& mountPath) {
  const auto env = currentEnvironment();
  const pid_t own = ::getpid();
  for (const auto& holder : holders) {
    const pid_t pid = holder.pid;
    // Never the init process, a process group or this application; and the
    // pid was captured minutes ago: signal only a process that holds the
    // volume now.
    if (pid <= 1 || pid == own) continue;
    if (!env.stillHolds(pid, mountPath)) continue;
    // SIGTERM is a request that a process may handle or ignore, and nothing here waits for it to
    // exit. The pause before the retry gives it time.
    env.terminate(pid);
  }
}

void LockStuckAlert::present(const QString& vaultID, const QString& label, const QString& mountPath,
                             const std::vector<VolumeHolder>& holders, std::function<void()> onQuitAndRetry) {
  // An alert already registered stays as it is: the holders and callback of this later call are
  // not used.
  if (presenting().value(vaultID)) return;

  auto* alert = new AlertDialog();
  alert->setAttribute(Qt::WA_DeleteOnClose, false);
  alert->setStyle(AlertDialog::Style::critical);
  alert->setMessageText(QStringLiteral("\u201C%1\u201D is still mounted").arg(label));
  alert->setInformativeText(
      QStringLiteral("The key has been wiped from memory, but the disk can\u2019t be ejected because it is in use. "
                     "KAVRI keeps retrying in the background.\n\nUsing %1:\n%2")
          .arg(mountPath, holderList(holders)));
  // Without holders this button is missing and "Keep Retrying" becomes the first one, so the
  // finish handler cannot judge by the button's position alone.
  if (!holders.empty()) alert->addButton(QStringLiteral("Quit These Apps and Lock"));
  QPushButton* keep = alert->addButton(QStringLiteral("Keep Retrying"));
  alert->setEscapeButton(keep);
  ConfirmDialog::darkenDefaultButton(*alert);
  presenting().insert(vaultID, alert);

  QPointer<AlertDialog> guard(alert);
  // Holders, path and callback are captured by value because the user may answer long after
  // present() has returned.
  QObject::connect(alert, &QDialog::finished, alert,
                   [vaultID, guard, holders, mountPath, onQuitAndRetry = std::move(onQuitAndRetry)](int result) {
                     // Removes only its own entry; a newer alert for the same drive may have been
                     // registered since.
                     if (presenting().value(vaultID) == guard) presenting().remove(vaultID);
                     if (guard) guard->deleteLater();
                     // The holders test has to be here: with an empty list, firstButton would mean
                     // "Keep Retrying".
                     if (holders.empty() || result != AlertDialog::firstButton) return;
                     LockStuckAlert::quit(holders, mountPath.toStdString());
                     const auto env = currentEnvironment();
                     // The callback is handed to the clock, so it does not depend on the alert,
                     // whose deletion is already queued.
                     env.clock->schedule(std::chrono::seconds(2), env.mainExecutor, onQuitAndRetry);
                   });
  // Shown on the next turn so the caller, a drive's report step, is not held.
  QTimer::singleShot(0, alert, [vaultID, guard] {
    // Dismissed (the drive locked) before it could be shown: show nothing.
    if (!guard || presenting().value(vaultID) != guard) {
      // This is where an alert dismissed before its showing gets deleted, since dismiss() leaves a
      // hidden one alone.
      if (guard) guard->deleteLater();
      return;
    }
    guard->openModal();
  });
}

// Taking the entry out is enough for an alert not yet visible: its queued showing finds no entry
// and deletes it. For an unknown ID nothing happens.
void LockStuckAlert::dismiss(const QString& vaultID) {
  QPointer<AlertDialog> alert = presenting().take(vaultID);
  // Only this drive's own alert is closed, never another modal window.
  if (alert && alert->isVisible()) alert->abort();
}

}  // namespace kavri
