#include "FenwardenApp/FinderOpen.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>

namespace kavri {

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
  if (entry.isEmpty()) {
    QDesktopServices::openUrl(volume);
    return;
  }
  revealItem(entry, volume);
}

void FinderOpen::revealItem(const QString& item, const QUrl& fallback) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    QDesktopServices::openUrl(fallback);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(item).toString(QUrl::FullyEncoded)} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, fallback] {
    if (watcher->isError()) QDesktopServices::openUrl(fallback);
    watcher->deleteLater();
  });
}

}  // namespace kavri
