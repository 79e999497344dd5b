// The login item: an XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<bundle id>.desktop that starts this program.
#pragma once

#include <QString>

namespace kavri {

class LaunchAtLogin {
 public:
  // What the user is told when the switch failed.
  static inline const QString failureText =
      QStringLiteral(u"Couldn\u2019t change this setting. KAVRI couldn\u2019t write its entry in ~/.config/autostart.");

  // True when nothing had to be done or the switch succeeded; false when the
  // entry could not be written or removed.
  static bool set(bool enabled);
  // An entry exists and is not switched off (Hidden, or the autostart
  // switch some desktops write).
  static bool isEnabled();
  static QString entryPath();
  // The entry's text for the program at `executable`.
  static QString entryText(const QString& executable);
};

}  // namespace kavri
