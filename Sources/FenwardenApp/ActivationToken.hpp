// On Wayland a program may bring its window forward only with a token the
// compositor handed out (xdg-activation-v1). A second start of the program
// passes the one it was started with, or one it asks for itself, to the
// instance that runs, which shows its window with it. Elsewhere there is no
// token and windows come forward as they always did.
#pragma once

#include <QString>

class QWidget;

namespace kavri::ActivationToken {

// The key of the token among an activation's platform data, as the desktop's
// application interface names it.
inline constexpr const char* platformDataKey = "activation-token";

// The token to hand over: XDG_ACTIVATION_TOKEN as the launcher gave it,
// else a new one from the compositor; empty off Wayland or when the
// compositor gives none. Main thread, before the hand-over.
QString forHandOver();

// Activates `window` with `token` (none: as without a token).
void activate(QWidget* window, const QString& token);

}  // namespace kavri::ActivationToken
