// The panic shortcut on a Wayland desktop: bound through a fake desktop
// portal (python-dbusmock) on the private session bus, and run when the
// portal reports it activated.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/GlobalHotKey.hpp"
#include "FenwardenApp/PortalShortcuts.hpp"

namespace kavri {
namespace {

// The mock takes the desktop portal's real bus name, path and interface, so the code under test
// finds it where it would look for the real one.
const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// Sends one command to the mock's control interface and blocks for the answer. A refused command
// comes back as an error message, not an exception, so callers compare the reply's type with
// ReplyMessage.
QDBusMessage mock(const QString& method, const QVariantList& arguments) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(portal, portalPath, QStringLiteral("org.freedesktop.DBus.Mock"), method);
  call.setArguments(arguments);
  return QDBusConnection::sessionBus().call(call);
}

// Sets WAYLAND_DISPLAY while alive: the test runs offscreen, with no X
// server, as on a Wayland desktop.
class WaylandSession {
 public:
  // The destructor removes the variable and does not restore an earlier value, so two of these
  // must not overlap: the inner one would end the session for the outer.
  WaylandSession() { qputenv("WAYLAND_DISPLAY", "wayland-kavri-test"); }
  ~WaylandSession() { qunsetenv("WAYLAND_DISPLAY"); }
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;
};

TEST(PortalShortcut, TheTriggerNamesTheModifiersAndTheKey) {
  EXPECT_EQ(GlobalHotKey::portalTrigger(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers), "CTRL+ALT+LOGO+l");
  // 0x006b is the character code of k. The letter stays lower case with Shift, which shows only as
  // a modifier name.
  EXPECT_EQ(GlobalHotKey::portalTrigger(0x006b, GlobalHotKey::shift), "SHIFT+k");
}

TEST(PortalShortcut, WithoutAPortalThereIsNoShortcut) {
  WaylandSession wayland;
  EXPECT_EQ(GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [] {}), nullptr);
}

TEST(PortalShortcut, ThePortalBindsThePanicShortcutAndActivatesIt) {
  WaylandSession wayland;
  test::DBusMock server(portal, {portal, portalPath, shortcuts});
  ASSERT_TRUE(server.running());
  // Request paths carry the caller's unique bus name without its colon and with dots as
  // underscores: ":1.42" becomes "1_42", giving ".../request/1_42/" before the token.
  QString sender = QDBusConnection::sessionBus().baseService().mid(1);
  sender.replace('.', '_');
  const QString requests = portalPath + "/request/" + sender + "/";
  ASSERT_EQ(mock("AddProperty", {shortcuts, QStringLiteral("version"), QVariant::fromValue(QDBusVariant(1u))}).type(),
            QDBusMessage::ReplyMessage);
  // Each request answers on its own object, as the portal does.
  const QString respond = QStringLiteral(
      "self.AddObject(path, 'org.freedesktop.portal.Request', {}, [])\n"
      "objects[path].EmitSignal('org.freedesktop.portal.Request', 'Response', 'ua{sv}', [dbus.UInt32(0), results])\n"
      "ret = dbus.ObjectPath(path)\n");
  // Python run by the mock: args[0] is the options map, whose tokens end the request and session
  // paths. The Response signal goes out before the method returns its path, so a client that
  // starts listening only after the reply misses it. Response code 0 means success.
  const QString createSession =
      "path = '" + requests + "' + args[0]['handle_token']\n"
      "results = {'session_handle': '" + portalPath + "/session/" + sender + "/' + args[0]['session_handle_token']}\n" +
      respond;
  // Here the options are the fourth argument. kavri_bound is replaced on each call, so it shows
  // the latest list bound, not a history.
  const QString bindShortcuts =
      "path = '" + requests + "' + args[3]['handle_token']\n"
      "self.kavri_bound = [(s[0], s[1]['preferred_trigger'], s[1]['description']) for s in args[1]]\n"
      "results = {}\n" + respond;
  ASSERT_EQ(mock("AddMethod", {shortcuts, "CreateSession", "a{sv}", "o", createSession}).type(),
            QDBusMessage::ReplyMessage);
  ASSERT_EQ(mock("AddMethod", {shortcuts, "BindShortcuts", "oa(sa{sv})sa{sv}", "o", bindShortcuts}).type(),
            QDBusMessage::ReplyMessage);
  ASSERT_EQ(mock("AddMethod", {"org.kavri.Test", "Bound", "", "s", "ret = repr(getattr(self, 'kavri_bound', []))"})
                .type(),
            QDBusMessage::ReplyMessage);

  int fired = 0;
  auto shortcut = GlobalHotKey::create(GlobalHotKey::panicKeysym, GlobalHotKey::panicModifiers, [&] { ++fired; });
  ASSERT_NE(shortcut, nullptr);
  const QString id = QStringLiteral("kavri-shortcut-%1").arg(shortcut->id());
  QString bound;
  // Also stores the mock's answer in bound, which the checks below read. "[]" means that
  // BindShortcuts has not been called yet.
  const auto boundNow = [&] {
    QDBusMessage call = QDBusMessage::createMethodCall(portal, portalPath, "org.kavri.Test", "Bound");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    bound = reply.arguments().value(0).toString();
    return bound != "[]" && !bound.isEmpty();
  };
  ASSERT_TRUE(test::processUntil(boundNow));
  // The quotes are part of the match, so that an id ending in 1 is not found inside one ending in
  // 10.
  EXPECT_TRUE(bound.contains("'" + id + "'") && bound.contains("'CTRL+ALT+LOGO+l'") &&
              bound.contains("'Lock every KAVRI Drive'"))
      << bound.toStdString();
  const QString session = PortalShortcuts::shared().sessionHandle();
  ASSERT_FALSE(session.isEmpty());

  // EmitSignal takes its arguments as an array of variants, hence the QDBusVariant around each.
  // The order follows "osta{sv}": session path, shortcut id, timestamp, options.
  const auto activate = [&](const QString& which, const QString& inSession) {
    const QVariantList signalArgs{QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusObjectPath(inSession)))),
                                  QVariant::fromValue(QDBusVariant(which)),
                                  QVariant::fromValue(QDBusVariant(qulonglong(0))),
                                  QVariant::fromValue(QDBusVariant(QVariantMap()))};
    return mock("EmitSignal", {shortcuts, "Activated", "osta{sv}", QVariant::fromValue(signalArgs)}).type();
  };
  // A second shortcut marks where the signals have got to: the portal's
  // signals arrive in order.
  int marks = 0;
  auto marker = GlobalHotKey::create(0x006d, GlobalHotKey::panicModifiers, [&] { ++marks; });
  ASSERT_NE(marker, nullptr);
  ASSERT_TRUE(test::processUntil([&] { return boundNow() && bound.contains("'CTRL+ALT+LOGO+m'"); }));
  const QString markerID = QStringLiteral("kavri-shortcut-%1").arg(marker->id());

  // Another session's activation, or another shortcut's, runs nothing.
  ASSERT_EQ(activate(id, portalPath + "/session/other/x"), QDBusMessage::ReplyMessage);
  ASSERT_EQ(activate("someone-else", session), QDBusMessage::ReplyMessage);
  ASSERT_EQ(activate(markerID, session), QDBusMessage::ReplyMessage);
  // Once the marker has run, the two signals sent before it have been handled too, so fired == 0
  // is a result and not just a check made too early.
  ASSERT_TRUE(test::processUntil([&] { return marks == 1; }));
  EXPECT_EQ(fired, 0);
  ASSERT_EQ(activate(id, session), QDBusMessage::ReplyMessage);
  EXPECT_TRUE(test::processUntil([&] { return fired == 1; }));
}

}  // namespace
}  // namespace kavri
