/*
 * Wraps the idle time measurement so that a desktop without one yields 0 seconds and a single
 * notice to the user. The returned function may run on any thread; the first failed measurement
 * posts a task to the main executor, which asks the buses what can still lock the drives, builds
 * the text from the answer and shows it.
 */
#include "FenwardenApp/IdleTimeNotice.hpp"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <atomic>
#include <memory>

#include "DeviceWatch/SystemIdle.hpp"
#include "FenwardenApp/AppNotifier.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Settings/SettingsStore.hpp"

namespace kavri {

namespace {

const QString login1 = QStringLiteral("org.freedesktop.login1");

// False as well when the bus is unreachable or the query fails, since an invalid reply reads as
// false.
bool registered(const QDBusConnection& bus, const QString& name) {
  return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(name).value();
}

bool logindKnowsThisSession(const QDBusConnection& bus) {
  QDBusMessage call = QDBusMessage::createMethodCall(login1, QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("GetSessionByPID"));
  // The method takes an unsigned 32-bit number; a plain pid_t would be sent as a signed one and
  // not match its signature.
  call << static_cast<quint32>(::getpid());
  call.setAutoStartService(false);
  // Only the kind of reply matters: an error, as for a process outside any session, or no answer
  // within 5 seconds counts as unknown. The caller is blocked meanwhile.
  return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

QString IdleTimeNotice::body(LockSignals heard) {
  // Left without a full stop, as each branch adds its own spacing and ending. With sleep alone it
  // becomes "They still lock when you pull your key and on sleep."
  QString still = QStringLiteral("They still lock when you pull your key");
  if (heard.sleep && heard.screenLock) {
    still += QStringLiteral(", on sleep and when the screen locks.");
  } else if (heard.sleep) {
    still += QStringLiteral(" and on sleep.");
  } else if (heard.screenLock) {
    still += QStringLiteral(" and when the screen locks.");
  } else {
    still += QStringLiteral(
        u". Sleep and the screen lock are not reported on this session, so lock your drives yourself before you "
        u"step away.");
  }
  return QStringLiteral(u"KAVRI can\u2019t measure how long this computer has been idle here, so drives don\u2019t "
                        u"lock after idle time. ") +
         still;
}

IdleTimeNotice::LockSignals IdleTimeNotice::probe() {
  const QDBusConnection system = QDBusConnection::systemBus();
  const QDBusConnection session = QDBusConnection::sessionBus();
  LockSignals heard;
  heard.sleep = registered(system, login1);
  // Evaluated left to right, so the blocking session query is skipped without logind, and the
  // screen savers are looked for only if logind does not know this session.
  heard.screenLock = (heard.sleep && logindKnowsThisSession(system)) ||
                     registered(session, QStringLiteral("org.freedesktop.ScreenSaver")) ||
                     registered(session, QStringLiteral("org.gnome.ScreenSaver"));
  return heard;
}

std::function<double()> IdleTimeNotice::source(ExecutorPtr main, Measure measure, Probe heard,
                                               std::shared_ptr<SettingsStore> settings) {
  if (!measure) measure = [] { return SystemIdle::measured(); };
  if (!heard) heard = [] { return probe(); };
  // Shared by all copies of the returned function, so copying it does not bring a second notice;
  // atomic because those copies may run on different threads.
  auto told = std::make_shared<std::atomic<bool>>(false);
  return [main, measure, heard, settings, told] {
    const auto idle = measure();
    if (idle) return *idle;
    // The exchange lets exactly one caller through, even when several fail to measure at the same
    // moment.
    if (!told->exchange(true)) {
      Log::system("idle", "idle time cannot be measured on this desktop; auto-lock after idle time is off");
      // The bus queries can block for seconds, so they run in the posted task and the thread
      // asking for the idle time gets its answer without waiting.
      main->post([heard, settings] {
        const QString text = body(heard());
        if (settings) {
          AppNotifier::postOnce(*settings, toldKey, QString::fromUtf8(title), text);
        } else {
          AppNotifier::post(QString::fromUtf8(title), text);
        }
      });
    }
    return 0.0;
  };
}

}  // namespace kavri
