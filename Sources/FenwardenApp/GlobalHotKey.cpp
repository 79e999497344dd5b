/*
 * Runs an action when a key combination is pressed, whichever application has the focus. Creation
 * picks one of two routes: with an X11 connection it looks up the key code, grabs it and files the
 * action in a shared map that a single event filter searches; without one, on Wayland, it hands
 * the action to the portal instead. Destruction undoes whichever route was taken. The map, the
 * number counter and the filter pointer are shared without a lock, so creation, destruction and
 * event delivery must all stay on one thread.
 */
#include "FenwardenApp/GlobalHotKey.hpp"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "FenwardenApp/PortalShortcuts.hpp"
#include "FenwardenCore/Log.hpp"

namespace kavri {

namespace {

struct Registration {
  std::uint8_t keycode;
  std::uint16_t modifiers;
  std::function<void()> action;
};

// Actions of the live X11 shortcuts, keyed by shortcut number; portal shortcuts are not entered
// here. The map is ordered, so if two entries share a key and modifiers, the filter runs the one
// with the lower number.
std::map<std::uint32_t, Registration>& hotKeyActions() {
  static std::map<std::uint32_t, Registration> actions;
  return actions;
}
std::uint32_t hotKeyNextID = 1;

// The lock keys' states the grab must cover, or the shortcut would stop
// working whenever Caps Lock or Num Lock is on.
constexpr std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                          XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// Bits taken out of an event's state before it is compared. They must cover the same locks as the
// variants above, or a grabbed press would arrive and match no entry.
constexpr std::uint16_t ignoredModifiers = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;

class HotKeyFilter final : public QAbstractNativeEventFilter {
 public:
  // Returning true ends the handling of the event, so Qt never sees the key press; false passes it
  // on.
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) override {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks an event sent by another client, so it is masked off before the type
    // is compared.
    if ((event->response_type & ~0x80) != XCB_KEY_PRESS) return false;
    const auto* key = static_cast<const xcb_key_press_event_t*>(message);
    // The low eight bits hold the modifiers, the higher ones the mouse buttons. Ctrl+Alt+Super is
    // 0x4c; with Num Lock on the state is 0x5c, and clearing the lock bits (0x12) gives 0x4c
    // again.
    const std::uint16_t state = key->state & 0xff & ~ignoredModifiers;
    for (const auto& [id, registration] : hotKeyActions()) {
      if (registration.keycode == key->detail && registration.modifiers == state) {
        // Copied: the action may release its own shortcut.
        const auto action = registration.action;
        // The action may erase map entries and delete this filter, so the loop must not go on:
        // after the call the iterator, the registration and the filter itself may be gone.
        if (action) action();
        return true;
      }
    }
    return false;
  }
};

// Qt does not own native event filters: ours lives exactly while some X11
// shortcut does, so none outlives the application that ran it.
HotKeyFilter* hotKeyFilter = nullptr;

void installFilter() {
  if (hotKeyFilter) return;
  hotKeyFilter = new HotKeyFilter();
  QCoreApplication::instance()->installNativeEventFilter(hotKeyFilter);
}

// May run inside the filter's own call (an action that releases the last
// shortcut): the filter touches nothing of itself once the action ran, and
// its destructor takes it off the application's list.
void removeFilterWhenUnused() {
  // The pointer is cleared along with the deletion, so the next X11 shortcut installs a new filter
  // rather than relying on a dead one.
  if (!hotKeyActions().empty() || !hotKeyFilter) return;
  delete std::exchange(hotKeyFilter, nullptr);
}

// Null before the application object exists, after it is gone, or when Qt runs on a platform other
// than X11. Creation reads null as the sign to try the portal.
xcb_connection_t* x11Connection() {
  auto* app = qGuiApp;
  if (!app) return nullptr;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The root of the first screen. Grab and ungrab both go through here, so a release names the same
// window as its grab.
xcb_window_t rootWindow(xcb_connection_t* connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

// The first key code that produces `keysym` in any of its columns.
std::uint8_t keycodeFor(xcb_connection_t* connection, std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const std::uint8_t first = setup->min_keycode;
  // Both ends count: codes 8 to 255 make 248. X11 key codes start at 8, so the count fits a byte
  // and 0 is free to mean "not found".
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      connection, xcb_get_keyboard_mapping(connection, first, static_cast<std::uint8_t>(count)), nullptr);
  if (!reply) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int perCode = reply->keysyms_per_keycode;
  std::uint8_t found = 0;
  for (int code = 0; code < count && !found; ++code) {
    for (int column = 0; column < perCode; ++column) {
      // The table holds one row of keysyms per key code. With 7 columns and a first code of 8, a
      // match at index 210 is row 30, column 0, hence key code 38.
      if (syms[code * perCode + column] == keysym) {
        found = static_cast<std::uint8_t>(first + code);
        break;
      }
    }
  }
  // The keysyms lie inside the reply, so it is released only after the search.
  std::free(reply);
  return found;
}

void ungrab(xcb_connection_t* connection, std::uint8_t keycode, std::uint16_t modifiers) {
  for (const std::uint16_t variant : lockVariants) {
    xcb_ungrab_key(connection, keycode, rootWindow(connection), static_cast<std::uint16_t>(modifiers | variant));
  }
  // Ungrab requests wait in the connection's buffer and nothing here reads a reply, so without the
  // flush the key could stay grabbed for a while.
  xcb_flush(connection);
}

// All four lock variants or none: a single refusal gives back those already granted, so a shortcut
// never works only with certain locks on. Each request is checked, which costs a round trip but
// makes a refusal known before the shortcut is reported as created.
bool grab(xcb_connection_t* connection, std::uint8_t keycode, std::uint16_t modifiers) {
  bool ok = true;
  for (const std::uint16_t variant : lockVariants) {
    xcb_void_cookie_t cookie =
        xcb_grab_key_checked(connection, 1, rootWindow(connection), static_cast<std::uint16_t>(modifiers | variant),
                             keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
      // BadAccess: another client holds this combination.
      std::free(error);
      ok = false;
    }
  }
  if (!ok) ungrab(connection, keycode, modifiers);
  return ok;
}

void logNoGrabOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Log::system("hotkey", "no global shortcut on this desktop (platform " +
                              QGuiApplication::platformName().toStdString() + ")");
  });
}

}  // namespace

GlobalHotKey::GlobalHotKey(std::uint32_t id, std::uint8_t keycode, std::uint16_t modifiers, bool portal)
    : id_(id), portal_(portal), keycode_(keycode), modifiers_(modifiers) {}

std::string GlobalHotKey::portalTrigger(std::uint32_t keysym, std::uint16_t modifiers) {
  std::string trigger;
  if (modifiers & control) trigger += "CTRL+";
  if (modifiers & alt) trigger += "ALT+";
  if (modifiers & shift) trigger += "SHIFT+";
  if (modifiers & super) trigger += "LOGO+";
  // Printable Latin-1 keysyms are their own character.
  if (keysym >= 0x20 && keysym <= 0x7e) trigger += static_cast<char>(keysym);
  return trigger;
}

namespace {

// Formed from the number alone, so the destructor can rebuild the name that creation bound.
QString portalID(std::uint32_t id) { return QStringLiteral("kavri-shortcut-%1").arg(id); }

}  // namespace

std::unique_ptr<GlobalHotKey> GlobalHotKey::create(std::uint32_t keysym, std::uint16_t modifiers,
                                                   std::function<void()> action, const char* description) {
  const std::uint32_t id = hotKeyNextID++;
  xcb_connection_t* connection = x11Connection();
  if (!connection) {
    // The portal is asked only when there is no X11 connection. The action then belongs to the
    // portal side, and neither the map nor the filter is touched.
    if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && PortalShortcuts::offered()) {
      PortalShortcuts::shared().bind(portalID(id), QString::fromUtf8(description),
                                     QString::fromStdString(portalTrigger(keysym, modifiers)), std::move(action));
      return std::unique_ptr<GlobalHotKey>(new GlobalHotKey(id, 0, modifiers, true));
    }
    logNoGrabOnce();
    return nullptr;
  }
  const std::uint8_t keycode = keycodeFor(connection, keysym);
  // The zero test must come first: to the X server key code 0 means any key, so grabbing it would
  // take far more than one shortcut. Filing the action only after the grab means a refusal leaves
  // no entry behind.
  if (keycode == 0 || !grab(connection, keycode, modifiers)) return nullptr;
  hotKeyActions()[id] = Registration{keycode, modifiers, std::move(action)};
  installFilter();
  return std::unique_ptr<GlobalHotKey>(new GlobalHotKey(id, keycode, modifiers, false));
}

GlobalHotKey::~GlobalHotKey() {
  if (portal_) {
    PortalShortcuts::shared().unbind(portalID(id_));
    return;
  }
  // Erased before the search below, which would otherwise find this shortcut's own entry and keep
  // the grab for good.
  hotKeyActions().erase(id_);
  removeFilterWhenUnused();
  // Another live shortcut on the same key keeps its grab.
  for (const auto& [id, registration] : hotKeyActions()) {
    if (registration.keycode == keycode_ && registration.modifiers == modifiers_) return;
  }
  // Without a connection, as when the application object is already gone, there is nothing left to
  // release.
  if (xcb_connection_t* connection = x11Connection()) ungrab(connection, keycode_, modifiers_);
}

}  // namespace kavri
