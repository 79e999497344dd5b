// SystemIdle: how long the user has not touched keyboard or mouse.
//
// Where the answer comes from depends on the session: under X11 the X
// screen-saver extension; under GNOME on Wayland Mutter's idle monitor (the X
// extension there sees only X11 clients, and would call a busy Wayland user
// idle); otherwise logind's idle hint for the caller's session. Whatever
// cannot be asked reads as 0 seconds idle, which never locks a drive.
#pragma once

#include <optional>

namespace kavri::SystemIdle {

double seconds();

// The three sources, each none when it does not answer (for tests and for
// callers that know their session).
std::optional<double> fromX11();
std::optional<double> fromMutter();
std::optional<double> fromLogind();

}  // namespace kavri::SystemIdle
