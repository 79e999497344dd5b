/*
 * Sends notices to the desktop's notification server over D-Bus without waiting for the answer,
 * and writes them to standard error when there is no bus or the call fails. Posts and withdrawals
 * meet in one table of slots, which holds the server's id, a generation count and the kind of
 * notice last posted. The answer to a post arrives later through the event loop and either stores
 * the id or closes a notification that has been overtaken. The table has no lock, so all access to
 * it must stay on one thread.
 */
#include "FenwardenApp/AppNotifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QHash>
#include <QVariantMap>

#include <cstdio>
#include <utility>

#include "FenwardenApp/NoticeText.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"

namespace kavri {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

void writeToStandardError(const QString& title, const QString& body) {
  const QByteArray line = (QStringLiteral("[") + title + QStringLiteral("] ") + body + QLatin1Char('\n')).toUtf8();
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);
}

// What one slot shows. The server names a notification only in its answer
// to Notify, so a notice posted or withdrawn before that answer came acts
// on it once it comes: each post counts a generation, and an answer for an
// older generation closes the notification it names.
struct Slot {
  // 0 while a post waits for its answer, after a failed post and after a withdrawal; close() takes
  // 0 as nothing to close.
  quint32 id = 0;
  quint64 generation = 0;
  bool touchRequest = false;
  // Says the drive is open ("Unlocked and mounted"): false once it locks.
  bool saysMounted = false;
  bool withdrawn = false;
};

// A post creates an entry and nothing removes it. A withdrawal only marks it, so the generation
// keeps counting and a late answer can still be told from the current one.
QHash<QString, Slot>& shownSlots() {
  static QHash<QString, Slot> all;
  return all;
}

void close(quint32 id) {
  if (id == 0) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("CloseNotification"));
  call << id;
  bus.asyncCall(call);
}

void notify(const QString& title, const QString& body, const QString& slotName, bool touchRequest,
            bool saysMounted = false) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    writeToStandardError(title, body);
    return;
  }
  // 0 asks the server for a new notification, which is what a notice without a slot gets.
  quint32 replaces = 0;
  quint64 generation = 0;
  if (!slotName.isEmpty()) {
    // Example: A was answered with id 7, so B replaces 7. If B is posted before A's answer, the id
    // is still 0: B goes out as a new notification with generation 2, and A's answer, which
    // carries generation 1, closes A.
    Slot& slot = shownSlots()[slotName];
    replaces = slot.withdrawn ? 0 : slot.id;
    slot.id = 0;
    slot.withdrawn = false;
    slot.touchRequest = touchRequest;
    slot.saysMounted = saysMounted;
    generation = ++slot.generation;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral(KAVRI_BUNDLE_ID));
  // Servers that speak body markup would read "<" and "&" as markup.
  const QString safeBody = body.toHtmlEscaped();
  // Only the body is escaped; the title and the standard error copy keep the raw text. The -1
  // leaves the display time to the server.
  call << QStringLiteral("KAVRI") << replaces << QString() << title << safeBody << QStringList() << hints << qint32(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  // The texts and the generation are captured by value because the answer comes after this
  // function has returned.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [watcher, title, body, slotName, generation] {
                     watcher->deleteLater();
                     const QDBusPendingReply<quint32> reply = *watcher;
                     if (reply.isError()) {
                       writeToStandardError(title, body);
                       return;
                     }
                     if (slotName.isEmpty()) return;
                     auto found = shownSlots().find(slotName);
                     const bool current = found != shownSlots().end() && found->generation == generation;
                     // A withdrawal does not raise the generation, so an answer of the current
                     // generation must be checked for it separately.
                     if (!current || found->withdrawn) {
                       close(reply.value());
                       return;
                     }
                     found->id = reply.value();
                   });
}

}  // namespace

QString AppNotifier::driveSlot(const QString& vaultLabel) { return QStringLiteral("drive:") + vaultLabel; }

void AppNotifier::post(const VaultNotice& notice, const QString& vaultLabel) {
  const auto [title, body] = noticeText(notice, vaultLabel.toStdString());
  notify(QString::fromStdString(title), QString::fromStdString(body), driveSlot(vaultLabel),
         notice.is<VaultNotice::AwaitingTouch>(),
         notice.is<VaultNotice::Unlocked>() || notice.is<VaultNotice::Repaired>());
}

void AppNotifier::post(const QString& title, const QString& body, const QString& slot) {
  notify(title, body, slot, false);
}

void AppNotifier::withdraw(const QString& slotName) {
  auto found = shownSlots().find(slotName);
  if (found == shownSlots().end() || found->withdrawn) return;
  found->withdrawn = true;
  found->touchRequest = false;
  found->saysMounted = false;
  // Not yet named by the server: its answer closes it.
  close(std::exchange(found->id, 0));
}

// Looks at the kind of the slot's last notice, so an outcome that has already replaced the touch
// request stays on the screen.
void AppNotifier::settleTouchRequest(const QString& vaultLabel, bool awaitingTouch) {
  if (awaitingTouch) return;
  const QString slotName = driveSlot(vaultLabel);
  auto found = shownSlots().find(slotName);
  if (found != shownSlots().end() && found->touchRequest) withdraw(slotName);
}

void AppNotifier::settleMountedNotice(const QString& vaultLabel, bool locked) {
  if (!locked) return;
  const QString slotName = driveSlot(vaultLabel);
  auto found = shownSlots().find(slotName);
  if (found != shownSlots().end() && found->saysMounted) withdraw(slotName);
}

// The stored value is the told text itself, so a changed title or body is told again under the
// same key. It is noted as soon as the notice is handed over, without waiting for the server's
// answer.
bool AppNotifier::postOnce(SettingsStore& settings, const std::string& key, const QString& title,
                           const QString& body) {
  const std::string told = (title + QLatin1Char('\n') + body).toStdString();
  if (settings.string(key) == told) return false;
  post(title, body);
  settings.note(key, JSONValue::string(told));
  return true;
}

}  // namespace kavri
