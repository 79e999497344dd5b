// A system-wide keyboard shortcut that works while other applications are
// active. On X11 it is a passive grab of the key on the root window, once for
// each state of the lock keys (Caps Lock, Num Lock), with a native event
// filter that runs the action. On Wayland, where no program may grab keys,
// the shortcut is bound through the desktop portal when the portal offers
// global shortcuts (the desktop may ask the user first); elsewhere (no portal,
// the offscreen platform) creation fails, logged once.
//
// Shortcuts are numbered from 1; a refused one still uses up its number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kavri {

class GlobalHotKey {
 public:
  // X11 modifier bits.
  enum Modifier : std::uint16_t {
    shift = 1u << 0,
    control = 1u << 2,
    alt = 1u << 3,    // Mod1
    super = 1u << 6,  // Mod4
  };

  // The panic shortcut Ctrl+Alt+Super+L (the key labelled L).
  static constexpr std::uint32_t panicKeysym = 0x006c;  // XK_l
  static constexpr std::uint16_t panicModifiers = control | alt | super;

  // Null when the desktop refuses the shortcut (another program holds it, or
  // no grab is possible here). The grab lasts as long as the object.
  static std::unique_ptr<GlobalHotKey> create(std::uint32_t keysym, std::uint16_t modifiers,
                                              std::function<void()> action,
                                              const char* description = "Lock every KAVRI Drive");

  // The portal's trigger text for a key and modifiers ("CTRL+ALT+LOGO+l").
  static std::string portalTrigger(std::uint32_t keysym, std::uint16_t modifiers);
  ~GlobalHotKey();
  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;

  std::uint32_t id() const noexcept { return id_; }

 private:
  GlobalHotKey(std::uint32_t id, std::uint8_t keycode, std::uint16_t modifiers, bool portal);

  std::uint32_t id_;
  bool portal_;
  std::uint8_t keycode_;
  std::uint16_t modifiers_;
};

}  // namespace kavri
