/*
 * Keeps the wanted shortcuts in a map and mirrors them into one desktop portal session, created
 * when the first is bound. Each portal call is sent without waiting; its outcome arrives as a
 * Response signal on an object path worked out beforehand from a fresh token. A successful session
 * response sends the whole map, and later Activated signals are matched by session and id to run
 * the stored action.
 */
#include "FenwardenApp/PortalShortcuts.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>

#include "FenwardenCore/Log.hpp"

namespace {

// One entry of BindShortcuts' a(sa{sv}).
struct PortalShortcutEntry {
  QString id;
  QVariantMap properties;
};

}  // namespace

// Has to stand at global scope, outside both namespaces; QVariant::fromValue() needs it to carry
// the entries.
Q_DECLARE_METATYPE(PortalShortcutEntry)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcutEntry& entry) {
  argument.beginStructure();
  argument << entry.id << entry.properties;
  argument.endStructure();
  return argument;
}

// Nothing here reads an entry back, but qDBusRegisterMetaType() requires both operators.
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcutEntry& entry) {
  argument.beginStructure();
  argument >> entry.id >> entry.properties;
  argument.endStructure();
  return argument;
}

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

}  // namespace

namespace kavri {

PortalShortcuts& PortalShortcuts::shared() {
  static auto* const instance = new PortalShortcuts();
  return *instance;
}

PortalShortcuts::PortalShortcuts() {
  // The entry and its list are registered separately, before bindAll() can marshal them.
  qDBusRegisterMetaType<PortalShortcutEntry>();
  qDBusRegisterMetaType<QList<PortalShortcutEntry>>();
  QDBusConnection::sessionBus().connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"),
                                        this, SLOT(activated(QDBusMessage)));
}

// Blocks for up to 5 seconds. Any normal reply counts, whatever the version; an error or a timeout
// means not offered.
bool PortalShortcuts::offered() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(portalService, portalPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << shortcutsInterface << QStringLiteral("version");
  const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

QString PortalShortcuts::nextToken() { return QStringLiteral("kavri%1").arg(++tokens_); }

QString PortalShortcuts::requestPath(const QString& token) const {
  // The portal names the request after the caller's unique bus name.
  QString sender = QDBusConnection::sessionBus().baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  return portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

void PortalShortcuts::bind(const QString& id, const QString& description, const QString& trigger,
                           std::function<void()> action) {
  // An id already present is overwritten. While the session is still being created nothing more is
  // sent, as sessionResponse() binds the whole map; after a refusal the next bind() tries again.
  shortcuts_[id] = Shortcut{description, trigger, std::move(action)};
  if (session_.isEmpty()) {
    createSession();
  } else {
    bindAll();
  }
}

// An Activated signal that still comes for this id finds no entry and is ignored.
void PortalShortcuts::unbind(const QString& id) { shortcuts_.erase(id); }

QDBusMessage PortalShortcuts::request(const QString& method, const char* responseSlot, QString& token) {
  // The caller must send this same token as handle_token, or the answer goes to a path nobody
  // listens on.
  token = nextToken();
  // Subscribed before asking, so an answer cannot slip past.
  QDBusConnection::sessionBus().connect(portalService, requestPath(token), requestInterface,
                                        QStringLiteral("Response"), this, responseSlot);
  return QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
}

void PortalShortcuts::createSession() {
  if (creating_) return;
  creating_ = true;
  QString token;
  QDBusMessage call = request(QStringLiteral("CreateSession"), SLOT(sessionResponse(uint, QVariantMap)), token);
  call << QVariantMap{{QStringLiteral("handle_token"), token},
                      {QStringLiteral("session_handle_token"), QStringLiteral("kavri_session")}};
  QDBusConnection::sessionBus().asyncCall(call);
}

void PortalShortcuts::sessionResponse(uint response, const QVariantMap& results) {
  creating_ = false;
  const QVariant handle = results.value(QStringLiteral("session_handle"));
  // The handle is accepted both as an object path and as a plain string.
  session_ = handle.canConvert<QDBusObjectPath>() ? handle.value<QDBusObjectPath>().path() : handle.toString();
  // Response 0 is success, yet without a handle it still counts as a refusal.
  if (response != 0 || session_.isEmpty()) {
    session_.clear();
    Log::system("hotkey", "the desktop portal refused a global-shortcut session");
    return;
  }
  bindAll();
}

// Sends every shortcut in the map, not just the newest, and needs session_ to be set.
void PortalShortcuts::bindAll() {
  QList<PortalShortcutEntry> entries;
  for (const auto& [id, shortcut] : shortcuts_) {
    entries << PortalShortcutEntry{id, {{QStringLiteral("description"), shortcut.description},
                                        {QStringLiteral("preferred_trigger"), shortcut.trigger}}};
  }
  QString token;
  QDBusMessage call = request(QStringLiteral("BindShortcuts"), SLOT(bindResponse(uint, QVariantMap)), token);
  call << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(entries) << QString()
       << QVariantMap{{QStringLiteral("handle_token"), token}};
  QDBusConnection::sessionBus().asyncCall(call);
}

void PortalShortcuts::bindResponse(uint response, const QVariantMap& /*results*/) {
  if (response != 0) Log::system("hotkey", "the desktop portal did not bind the global shortcut");
}

void PortalShortcuts::activated(const QDBusMessage& signal) {
  // (o session, s id, t timestamp, a{sv} options)
  const QVariantList arguments = signal.arguments();
  if (arguments.size() < 2) return;
  const QString session = arguments[0].value<QDBusObjectPath>().path();
  const QString id = arguments[1].toString();
  // The empty test matters before a session exists, when an empty path would equal session_.
  if (session.isEmpty() || session != session_) return;
  const auto found = shortcuts_.find(id);
  if (found == shortcuts_.end() || !found->second.action) return;
  // Copied, because the action may unbind or rebind its own id and so destroy the stored function
  // while it runs.
  const auto action = found->second.action;
  action();
}

}  // namespace kavri
