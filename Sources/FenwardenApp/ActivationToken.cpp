#include "FenwardenApp/ActivationToken.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QWidget>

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

// Sends what is queued and reads what arrives until `finished` or the
// deadline; false when the connection broke or the time ran out.
template <typename Finished>
bool exchange(wl_display* display, const QDeadlineTimer& deadline, Finished finished) {
  while (!finished()) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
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
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
  }
  return true;
}

// A token asked for as a client of its own: no surface and no input event
// of ours stand behind it, so the compositor decides what it grants.
QString requestToken() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return {};
  TokenRequest request;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registryListener, &request);
  const QDeadlineTimer deadline(answerMs);
  bool listed = false;
  wl_callback* sync = wl_display_sync(display);
  static const wl_callback_listener syncListener{
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(sync, &syncListener, &listed);
  exchange(display, deadline, [&] { return listed; });
  wl_callback_destroy(sync);
  xdg_activation_token_v1* token = nullptr;
  if (listed && request.activation) {
    token = xdg_activation_v1_get_activation_token(request.activation);
    xdg_activation_token_v1_add_listener(token, &tokenListener, &request);
    const QByteArray appID = QGuiApplication::desktopFileName().toUtf8();
    if (!appID.isEmpty()) xdg_activation_token_v1_set_app_id(token, appID.constData());
    xdg_activation_token_v1_commit(token);
    exchange(display, deadline, [&] { return request.done; });
  }
  if (token) xdg_activation_token_v1_destroy(token);
  if (request.activation) xdg_activation_v1_destroy(request.activation);
  wl_registry_destroy(registry);
  wl_display_flush(display);
  wl_display_disconnect(display);
  if (!request.done) Log::system("instance", "the compositor gave no activation token");
  return request.token;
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
  // The toolkit takes a token for the next activation from the environment
  // and clears it; one it did not take is not left for a later one.
  const bool handing = !token.isEmpty() && onWaylandDesktop();
  if (handing) qputenv(environmentName, token.toUtf8());
  window->activateWindow();
  if (handing) qunsetenv(environmentName);
}

}  // namespace kavri::ActivationToken
