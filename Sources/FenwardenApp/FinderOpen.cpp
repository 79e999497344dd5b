/*
 * Shows a mounted drive to the user by trying three ways in turn. It first asks the file manager
 * over D-Bus to reveal an entry of the drive, then starts xdg-open on the folder, and finally
 * shows an alert that names the mount path. Each step runs asynchronously and carries the next one
 * along as a URL or a callback, so openVolume() returns before the outcome is known.
 */
#include "FenwardenApp/FinderOpen.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QProcess>

#include "FenwardenApp/ConfirmDialog.hpp"

namespace kavri {

// Hidden is not among the filters, so dot files are left out; System lets in entries such as
// broken links. The result is empty when the folder is missing or has no visible entry.
QString FinderOpen::firstVisibleEntry(const QString& mountPath) {
  QDir dir(mountPath);
  if (!dir.exists()) return {};
  const QStringList entries =
      dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
  if (entries.isEmpty()) return {};
  return dir.absoluteFilePath(entries.first());
}

void FinderOpen::openVolume(const QString& mountPath) {
  const QUrl volume = QUrl::fromLocalFile(mountPath);
  const QString entry = firstVisibleEntry(mountPath);
  auto unshown = [mountPath] { showMountedAt(mountPath); };
  // ShowItems reveals an item inside its folder, so a drive with nothing visible in it is opened
  // as a folder instead.
  if (entry.isEmpty()) {
    openWithDesktop(volume, unshown);
    return;
  }
  revealItem(entry, volume, unshown);
}

void FinderOpen::revealItem(const QString& item, const QUrl& fallback, std::function<void()> unshown) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openWithDesktop(fallback, std::move(unshown));
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(item).toString(QUrl::FullyEncoded)} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  // The fallback and the callback are captured by value because the answer comes after this
  // function has returned.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, fallback, unshown] {
    if (watcher->isError()) openWithDesktop(fallback, unshown);
    watcher->deleteLater();
  });
}

void FinderOpen::openWithDesktop(const QUrl& url, std::function<void()> unshown) {
  // xdg-open's exit status is the only word of whether some handler took
  // the folder (3: none did). A handler it runs in its place (a file
  // manager on a bare desktop) keeps it running; it is left to run, and is
  // not ended with the application.
  auto* opener = new QProcess();
  opener->setProgram(QStringLiteral("xdg-open"));
  opener->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
  opener->setStandardInputFile(QProcess::nullDevice());
  opener->setStandardOutputFile(QProcess::nullDevice());
  // Both handlers below share this one callback. It may be empty, so each tests it before calling.
  auto failed = std::make_shared<std::function<void()>>(std::move(unshown));
  QObject::connect(opener, &QProcess::finished, opener, [opener, failed](int code, QProcess::ExitStatus status) {
    // A crash counts as a failure, as does any exit code but 0.
    if ((status != QProcess::NormalExit || code != 0) && *failed) (*failed)();
    opener->deleteLater();
  });
  QObject::connect(opener, &QProcess::errorOccurred, opener, [opener, failed](QProcess::ProcessError error) {
    // A process that never started does not emit finished, so that case is handled here. Other
    // errors are passed over: a crash also emits finished, and acting on both would show the alert
    // twice.
    if (error != QProcess::FailedToStart) return;
    if (*failed) (*failed)();
    opener->deleteLater();
  });
  opener->start();
}

void FinderOpen::showMountedAt(const QString& mountPath) {
  auto alert = ConfirmDialog::makePlainAlert(
      QStringLiteral("No file manager could open the drive"),
      QStringLiteral("Your KAVRI Drive is mounted at %1. Open that folder in a file manager or terminal.")
          .arg(QDir::toNativeSeparators(mountPath)));
  // Nobody waits for this alert, so it is released to delete itself on close.
  auto* window = alert.release();
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  window->raise();
}

}  // namespace kavri
