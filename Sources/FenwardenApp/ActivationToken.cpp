#include "FenwardenApp/ActivationToken.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <cerrno>
#include <cstring>

#include "FenwardenCore/Log.hpp"
#include "xdg-activation-v1-client-protocol.h"

namespace kavri::ActivationToken {

namespace {

constexpr const char* environmentName = "XDG_ACTIVATION_TOKEN";
// The compositor answers at once; one that does not is not waited for long.
constexpr int answerMs = 2000;

bool onWaylandDesktop() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

struct TokenRequest {
  xdg_activation_v1* activation = nullptr;
  QString token;
  bool done = false;
};

void announceGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t /*version*/) {
  auto* request = static_cast<TokenRequest*>(data);
  if (std::strcmp(interface, xdg_activation_v1_interface.name) != 0 || request->activation) return;
  request->activation =
      static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

void forgetGlobal(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener{announceGlobal, forgetGlobal};

void tokenDone(void* data, xdg_activation_token_v1* /*token*/, const char* token) {
  auto* request = static_cast<TokenRequest*>(data);
  request->token = QString::fromUtf8(token);
  request->done = true;
}

const xdg_activation_token_v1_listener tokenListener{tokenDone};

const wl_callback_listener syncListener{[](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};

// Sends what is queued and reads what arrives until `finished` or the
// deadline; false when the connection broke or the time ran out.
// With a queue, only that queue's events are read and dispatched here: the
// toolkit's own connection keeps its other events to itself.
template <typename Finished>
bool exchange(wl_display* display, wl_event_queue* queue, const QDeadlineTimer& deadline, Finished finished) {
  while (!finished()) {
    while ((queue ? wl_display_prepare_read_queue(display, queue) : wl_display_prepare_read(display)) != 0) {
      if ((queue ? wl_display_dispatch_queue_pending(display, queue) : wl_display_dispatch_pending(display)) < 0)
        return false;
    }
    if (finished()) {
      wl_display_cancel_read(display);
      return true;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    pollfd watch{wl_display_get_fd(display), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(deadline.remainingTime()));
    if (ready <= 0) {
      wl_display_cancel_read(display);
      return false;
    }
    if (wl_display_read_events(display) < 0) return false;
    if ((queue ? wl_display_dispatch_queue_pending(display, queue) : wl_display_dispatch_pending(display)) < 0)
      return false;
  }
  return true;
}

// Binds what the compositor offers (the activation among it) through
// `proxy`, a wrapper on `queue` or the display itself, and waits until it
// has listed all; false when it did not by the deadline. The registry is
// the caller's to destroy.
bool listGlobals(wl_display* display, wl_display* proxy, wl_event_queue* queue, const QDeadlineTimer& deadline,
                 TokenRequest& request, wl_registry*& registry) {
  registry = wl_display_get_registry(proxy);
  wl_registry_add_listener(registry, &registryListener, &request);
  bool listed = false;
  wl_callback* sync = wl_display_sync(proxy);
  wl_callback_add_listener(sync, &syncListener, &listed);
  exchange(display, queue, deadline, [&] { return listed; });
  wl_callback_destroy(sync);
  return listed;
}

// A token asked for as a client of its own: no surface and no input event
// of ours stand behind it, so the compositor decides what it grants.
QString requestToken() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return {};
  TokenRequest request;
  const QDeadlineTimer deadline(answerMs);
  wl_registry* registry = nullptr;
  const bool listed = listGlobals(display, display, nullptr, deadline, request, registry);
  xdg_activation_token_v1* token = nullptr;
  if (listed && request.activation) {
    token = xdg_activation_v1_get_activation_token(request.activation);
    xdg_activation_token_v1_add_listener(token, &tokenListener, &request);
    const QByteArray appID = QGuiApplication::desktopFileName().toUtf8();
    if (!appID.isEmpty()) xdg_activation_token_v1_set_app_id(token, appID.constData());
    xdg_activation_token_v1_commit(token);
    exchange(display, nullptr, deadline, [&] { return request.done; });
  }
  if (token) xdg_activation_token_v1_destroy(token);
  if (request.activation) xdg_activation_v1_destroy(request.activation);
  wl_registry_destroy(registry);
  wl_display_flush(display);
  wl_display_disconnect(display);
  if (!request.done) Log::system("instance", "the compositor gave no activation token");
  return request.token;
}

// Activates the window's surface with the token on the toolkit's own
// connection, on a queue of our own. The toolkit would take the token only
// from the process's environment, which threads starting tools read at the
// same time and would hand on to them. False when the window has no surface
// yet or the compositor offers no activation.
bool activateOnToolkitConnection(QWidget* window, const QString& token) {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  QWindow* handle = window->windowHandle();
  if (!native || !handle) return false;
  auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
  auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", handle));
  if (!display || !surface) return false;
  wl_event_queue* queue = wl_display_create_queue(display);
  auto* ours = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(ours), queue);
  TokenRequest request;
  wl_registry* registry = nullptr;
  const bool listed = listGlobals(display, ours, queue, QDeadlineTimer(answerMs), request, registry);
  const bool sent = listed && request.activation;
  if (sent) xdg_activation_v1_activate(request.activation, token.toUtf8().constData(), surface);
  if (request.activation) xdg_activation_v1_destroy(request.activation);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(ours);
  wl_display_flush(display);
  wl_event_queue_destroy(queue);
  if (!sent) Log::system("instance", "the compositor offers no window activation");
  return sent;
}

}  // namespace

QString forHandOver() {
  if (!onWaylandDesktop()) return {};
  const QString given = qEnvironmentVariable(environmentName);
  if (!given.isEmpty()) {
    // Each token is good once: it is handed over, never used here too.
    qunsetenv(environmentName);
    return given;
  }
  return requestToken();
}

void activate(QWidget* window, const QString& token) {
  if (!window) return;
  window->raise();
  if (!token.isEmpty() && onWaylandDesktop() && activateOnToolkitConnection(window, token)) return;
  window->activateWindow();
}

}  // namespace kavri::ActivationToken
