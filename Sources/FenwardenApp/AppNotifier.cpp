#include "FenwardenApp/AppNotifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include <cstdio>

#include "FenwardenApp/NoticeText.hpp"

namespace kavri {

namespace {

void writeToStandardError(const QString& title, const QString& body) {
  const QByteArray line = (QStringLiteral("[") + title + QStringLiteral("] ") + body + QLatin1Char('\n')).toUtf8();
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);
}

}  // namespace

void AppNotifier::post(const VaultNotice& notice, const QString& vaultLabel) {
  const auto [title, body] = noticeText(notice, vaultLabel.toStdString());
  post(QString::fromStdString(title), QString::fromStdString(body));
}

void AppNotifier::post(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    writeToStandardError(title, body);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral(KAVRI_BUNDLE_ID));
  // Servers that speak body markup would read "<" and "&" as markup.
  const QString safeBody = body.toHtmlEscaped();
  call << QStringLiteral("KAVRI") << quint32(0) << QString() << title << safeBody << QStringList() << hints
       << qint32(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, title, body] {
    if (watcher->isError()) writeToStandardError(title, body);
    watcher->deleteLater();
  });
}

}  // namespace kavri
