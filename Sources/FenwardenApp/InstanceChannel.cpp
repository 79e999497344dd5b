/*
 * Lets one process call another over the session bus. The running instance serves an object whose
 * slots pass requests on to its handlers; a second start uses the static ask, which may first wait
 * for the bus name to appear, then makes one blocking call and reports whether it was answered.
 * Both sides derive the name and path from the same functions, so they meet without passing
 * anything between them. The rest words the lock command for the user to bind by hand.
 */
#include "FenwardenApp/InstanceChannel.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include "FenwardenApp/ActivationToken.hpp"
#include "FenwardenApp/AppNotifier.hpp"
#include "FenwardenCore/Log.hpp"

namespace kavri {

namespace {

const QString applicationInterface = QStringLiteral("org.freedesktop.Application");

}  // namespace

QString InstanceChannel::busName() { return QStringLiteral(KAVRI_BUNDLE_ID); }

// Dots become path separators and hyphens underscores, as D-Bus allows no hyphen in an object
// path: "org.example.my-app" would give "/org/example/my_app".
QString InstanceChannel::objectPath() {
  QString path = QLatin1Char('/') + busName();
  path.replace(QLatin1Char('.'), QLatin1Char('/'));
  path.replace(QLatin1Char('-'), QLatin1Char('_'));
  return path;
}

InstanceChannel::InstanceChannel(Handlers handlers) : handlers_(std::move(handlers)) {}

InstanceChannel::~InstanceChannel() {
  // An instance that never got the name has nothing to give back; serve has already undone its
  // partial work.
  if (!serving_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterObject(objectPath());
  bus.unregisterService(busName());
}

bool InstanceChannel::serve() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    Log::system("instance", "no session bus: a second start cannot reach this instance");
    return false;
  }
  // The object goes up before the name, so a caller that sees the name finds the object in place.
  // If the name is refused, the object is taken down again.
  if (!bus.registerObject(objectPath(), this, QDBusConnection::ExportAllSlots)) return false;
  if (!bus.registerService(busName())) {
    bus.unregisterObject(objectPath());
    Log::system("instance", "the application's bus name is taken: a second start cannot reach this instance");
    return false;
  }
  serving_ = true;
  return true;
}

bool InstanceChannel::ask(Request request, bool waitForStart, const QString& activationToken) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call;
  if (request == Request::activate) {
    call = QDBusMessage::createMethodCall(busName(), objectPath(), applicationInterface, QStringLiteral("Activate"));
    QVariantMap platformData;
    if (!activationToken.isEmpty()) {
      platformData.insert(QString::fromLatin1(ActivationToken::platformDataKey), activationToken);
    }
    // Sent even when empty, because Activate expects exactly one map argument.
    call << platformData;
  } else {
    call =
        QDBusMessage::createMethodCall(busName(), objectPath(), applicationInterface, QStringLiteral("ActivateAction"));
    // The action takes no parameter, yet the empty list and map must be sent for the call to match
    // the method's signature.
    call << QString::fromLatin1(lockAllAction) << QVariantList() << QVariantMap();
  }
  // Never started by the bus: only an instance that runs may answer.
  call.setAutoStartService(false);
  // One bound for the wait and the answer together.
  QDeadlineTimer deadline(answerTimeoutMs);
  if (waitForStart && !waitForName(bus, static_cast<int>(deadline.remainingTime()))) return false;
  // At least one second is left for the answer, even after a long wait: if the name appears after
  // 24.5 s, the remaining 500 ms are raised to 1000.
  const int left = static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1000));
  const QDBusMessage reply = bus.call(call, QDBus::Block, left);
  // An error reply, a timeout included, counts as not answered.
  return reply.type() == QDBusMessage::ReplyMessage;
}

bool InstanceChannel::waitForName(QDBusConnection& bus, int timeoutMs) {
  const auto present = [&bus] { return bus.interface() && bus.interface()->isServiceRegistered(busName()).value(); };
  // Watched before the first look, so a name taken in between is seen.
  QDBusServiceWatcher watcher(busName(), bus, QDBusServiceWatcher::WatchForRegistration);
  if (present()) return true;
  Log::process("[KAVRI] another KAVRI is starting here: waiting for it to come up");
  // The watcher's signal and the timer need a running event loop, so one runs here; other events
  // of this thread are handled during the wait too.
  QEventLoop loop;
  QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
  bound.start(timeoutMs);
  // A second look, now that the signal is connected: a name that appeared before the connection
  // was made might have signalled to no one, and the loop would then run to the timeout.
  if (!present()) loop.exec();
  // Asks the bus rather than which of the two ended the loop, so a name that arrives just as the
  // timer fires still counts.
  return present();
}

QString InstanceChannel::lockAllCommand() {
  const QString program = QCoreApplication::applicationFilePath();
  const QString name = QFileInfo(program).fileName();
  const QString found = QStandardPaths::findExecutable(name);
  // Comparing canonical paths sees through symbolic links, so a link on PATH to this program
  // counts as this program. A different program of the same name does not, and the full path is
  // used then.
  const bool onPath = !found.isEmpty() && QFileInfo(found).canonicalFilePath() == QFileInfo(program).canonicalFilePath();
  return (onPath ? name : program) + QLatin1Char(' ') + QLatin1String(lockAllSwitch);
}

void InstanceChannel::tellNoPanicShortcut(SettingsStore& settings) {
  AppNotifier::postOnce(settings, noPanicShortcutToldKey, QStringLiteral("No panic shortcut on this desktop"),
                    QStringLiteral("To lock every KAVRI Drive from the keyboard, bind the command \u201c%1\u201d to "
                                   "a shortcut in your desktop\u2019s keyboard settings.")
                        .arg(lockAllCommand()));
}

void InstanceChannel::Activate(const QVariantMap& platformData) {
  if (!handlers_.activate) return;
  // A missing key reads as an empty string, which the handler takes as no token.
  handlers_.activate(platformData.value(QString::fromLatin1(ActivationToken::platformDataKey)).toString());
}

void InstanceChannel::ActivateAction(const QString& name, const QVariantList& /*parameter*/,
                                     const QVariantMap& /*platformData*/) {
  // An unknown action is ignored, but the caller still gets an ordinary reply, so an answer alone
  // does not prove that something was locked.
  if (name == QLatin1String(lockAllAction) && handlers_.lockAll) handlers_.lockAll();
}

void InstanceChannel::Open(const QStringList& /*uris*/, const QVariantMap& /*platformData*/) {
  // The program opens no files; a request to open some shows it instead.
  if (handlers_.activate) handlers_.activate({});
}

}  // namespace kavri
