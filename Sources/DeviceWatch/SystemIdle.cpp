/*
 * Picks one idle-time source from the session's environment variables, asks it, and turns its
 * answer into seconds. Each source opens its own connection for the call, so no state is kept
 * between calls. An empty optional means that a source gave no answer, which is different from
 * 0.0, an answer that the user is active. An X11 or Mutter source without an answer gives way to
 * logind, which is asked last.
 */
#include "DeviceWatch/SystemIdle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "SystemKit/SdBus.hpp"

namespace kavri::SystemIdle {

namespace {

// An unset variable reads as an empty view, so callers test only for emptiness. The view points
// into the process environment and holds only until that variable is changed.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// XDG_CURRENT_DESKTOP is a colon-separated list such as "ubuntu:GNOME".
bool desktopIsGnome() {
  // For "ubuntu:GNOME" the first colon is at 6: "ubuntu" does not match, 7 characters go, and
  // "GNOME" matches whole because substr accepts npos as a length.
  std::string_view list = env("XDG_CURRENT_DESKTOP");
  while (!list.empty()) {
    const auto colon = list.find(':');
    if (list.substr(0, colon) == "GNOME") return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

constexpr const char* login1 = "org.freedesktop.login1";

// IdleSinceHint is wall-clock time in microseconds; idle time counts only
// while IdleHint is set.
std::optional<double> logindSessionIdle(sd_bus* bus, const char* sessionPath) {
  SdBus::Error error;
  int idle = 0;
  if (sd_bus_get_property_trivial(bus, login1, sessionPath, "org.freedesktop.login1.Session", "IdleHint", &error, 'b',
                                  &idle) < 0) {
    return std::nullopt;
  }
  // A zero here is a real answer, so fromLogind() returns it and does not go on to the display
  // session.
  if (!idle) return 0.0;
  std::uint64_t since = 0;
  if (sd_bus_get_property_trivial(bus, login1, sessionPath, "org.freedesktop.login1.Session", "IdleSinceHint", &error,
                                  't', &since) < 0) {
    return std::nullopt;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto nowMicros = static_cast<std::uint64_t>(now > 0 ? now : 0);
  // The wall clock can be set back behind the hint, and the unsigned difference would then wrap to
  // a huge idle time. With since at 5000000 and now at 7500000 the result is 2.5.
  return nowMicros > since ? static_cast<double>(nowMicros - since) / 1e6 : 0.0;
}

}  // namespace

std::optional<double> fromX11() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<double> result;
  int eventBase = 0;
  int errorBase = 0;
  if (XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, XDefaultRootWindow(display), info)) {
        result = static_cast<double>(info->idle) / 1000.0;
      }
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return result;
}

std::optional<double> fromMutter() {
  SdBus::Bus bus = SdBus::openSession();
  if (!bus) return std::nullopt;
  SdBus::Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus.get(), "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                         "org.gnome.Mutter.IdleMonitor", "GetIdletime", &error, &raw, "") < 0) {
    return std::nullopt;
  }
  SdBus::Message reply(raw);
  std::uint64_t millis = 0;
  if (sd_bus_message_read(reply.get(), "t", &millis) < 0) return std::nullopt;
  return static_cast<double>(millis) / 1000.0;
}

std::optional<double> fromLogind() {
  SdBus::Bus bus = SdBus::openSystem();
  if (!bus) return std::nullopt;
  // "auto" is the caller's own session; a process started outside any
  // session (a service of the user) asks for the user's display session.
  if (auto idle = logindSessionIdle(bus.get(), "/org/freedesktop/login1/session/auto")) return idle;
  SdBus::Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_get_property(bus.get(), login1, "/org/freedesktop/login1/user/self", "org.freedesktop.login1.User",
                          "Display", &error, &raw, "(so)") < 0) {
    return std::nullopt;
  }
  SdBus::Message reply(raw);
  const char* id = nullptr;
  const char* path = nullptr;
  // Both strings belong to the reply message, so it must outlive the use of path below. The path
  // "/" means that the user has no display session.
  if (sd_bus_message_read(reply.get(), "(so)", &id, &path) < 0 || !path || std::string_view(path) == "/") {
    return std::nullopt;
  }
  return logindSessionIdle(bus.get(), path);
}

namespace {

std::string_view sessionType() {
  const std::string_view declared = env("XDG_SESSION_TYPE");
  if (!declared.empty()) return declared;
  // A Wayland session also sets DISPLAY for its X11 clients.
  if (!env("WAYLAND_DISPLAY").empty()) return "wayland";
  // Checked after WAYLAND_DISPLAY, or a Wayland session with X11 clients would pass for X11.
  if (!env("DISPLAY").empty()) return "x11";
  return {};
}

}  // namespace

std::optional<double> measured() {
  const std::string_view session = sessionType();
  if (session == "x11") {
    if (auto idle = fromX11()) return idle;
  } else if (session == "wayland" && desktopIsGnome()) {
    if (auto idle = fromMutter()) return idle;
  }
  return fromLogind();
}

double seconds() { return measured().value_or(0.0); }

}  // namespace kavri::SystemIdle
