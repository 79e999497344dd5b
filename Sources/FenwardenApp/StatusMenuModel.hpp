// The status menu as data: what the menu holds, in order, for one set of
// current values (drives, decoy drive, settings, update phase). The menu is
// built from this each time it is about to open, so it never keeps a copy of
// drive state; tests read the tree directly. No toolkit here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RegistryKit/UnavailableDrive.hpp"
#include "UpdateKit/UpdateTypes.hpp"
#include "VaultKit/VaultState.hpp"

namespace kavri {

// One registered drive as the menu needs it.
struct MenuDrive {
  std::string id;
  std::string label;
  VaultState state;
  bool requirePIN = false;
  // The user set a decoy password (VaultRegistry::isDecoyPasswordConfigured).
  bool decoyConfigured = false;
};

// A stored drive that could not be registered, and why.
struct MenuUnavailableDrive {
  std::string path;
  std::string reason;
  UnavailableCause cause = UnavailableCause::unreadable;
  std::string detail;  // as UnavailableDrive::detail
};

// The current values the menu is built from.
struct MenuInputs {
  std::vector<MenuDrive> drives;
  std::vector<MenuUnavailableDrive> unavailable;
  bool decoyMounted = false;
  std::string decoyMountPath;  // where the decoy drive is mounted, read with the rest
  UpdatePhase updatePhase = UpdatePhase::none;
  std::string latestVersion;  // "1.4.2"; empty without a known release
  int percent = 0;
  std::int64_t idleLockMinutes = 15;
  // False where nothing on this desktop measures idle time: the auto-lock
  // cannot fire whatever is chosen.
  bool idleMeasured = true;
  bool openAtLogin = false;
  bool unlockOnInsert = true;
  bool autoCheckUpdates = false;
  // False where this build has no update source: no update items at all.
  bool updatesSetUp = true;
};

// What choosing an item does.
enum class MenuCommand {
  none,
  createDrive,
  addExisting,
  quit,
  openDrive,
  lockDrive,
  unlockDrive,
  openDecoy,
  lockDecoy,
  addKey,
  removeKey,
  recoveryUnlock,
  repairDrive,
  changeDecoy,
  removeDecoy,
  createDecoy,
  keySupport,
  deleteDrive,
  forgetUnavailable,
  downloadUpdate,
  showUpdate,
  setAutoLock,
  toggleOpenAtLogin,
  toggleUnlockOnInsert,
  toggleAutoCheck,
  checkForUpdates,
  about,
};

// The state images, drawn for the product (resources :/icons/<name>-light.svg
// and -dark.svg).
enum class MenuIcon { none, lockOpen, lockClosed, lockWarning, hourglass };

struct MenuEntry {
  enum class Kind { separator, info, header, action, submenu };
  Kind kind = Kind::info;
  std::string title;
  std::string key;  // a lower-case letter used with Ctrl, or empty
  bool enabled = false;
  bool checkable = false;
  bool checked = false;
  MenuIcon icon = MenuIcon::none;
  // The header's second line and whether its drive is mounted.
  std::string detail;
  bool mounted = false;
  MenuCommand command = MenuCommand::none;
  std::size_t drive = 0;    // index into MenuInputs::drives (unavailable for forgetUnavailable)
  std::int64_t value = 0;   // the minutes of setAutoLock
  std::vector<MenuEntry> children;
};

// "Unlocked", "Locked", "Touch your key", ...
std::string stateText(const VaultState& state);
MenuIcon stateIcon(const VaultState& state);
// Whether the drive's volume is mounted (unlocked or in its grace period).
bool isMounted(const VaultState& state);
// Whether the tray icon shows the drives open: the decoy drive is mounted,
// or some drive carries a mount point.
bool drivesOpen(const std::vector<VaultState>& states, bool decoyMounted);

std::vector<MenuEntry> buildStatusMenu(const MenuInputs& in);

// The auto-lock choices, in menu order; 0 is "Off".
inline constexpr std::int64_t autoLockChoices[] = {0, 5, 15, 30};

}  // namespace kavri
