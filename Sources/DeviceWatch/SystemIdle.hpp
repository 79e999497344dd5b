// SystemIdle: how long the user has not touched keyboard or mouse.
//
// Where the answer comes from depends on the session: under X11 the X
// screen-saver extension; under GNOME on Wayland Mutter's idle monitor (the X
// extension there sees only X11 clients, and would call a busy Wayland user
// idle); otherwise logind's idle hint for the caller's session. A session
// started without XDG_SESSION_TYPE (a bare X server, a desktop started by
// hand) is told by WAYLAND_DISPLAY and DISPLAY instead.
#pragma once

#include <optional>

namespace kavri::SystemIdle {

// The idle time; none when no source here answers.
std::optional<double> measured();
// The same, with what cannot be measured read as 0 seconds idle, which
// never locks a drive.
double seconds();

// The three sources, each none when it does not answer (for tests and for
// callers that know their session).
std::optional<double> fromX11();
std::optional<double> fromMutter();
std::optional<double> fromLogind();

}  // namespace kavri::SystemIdle
