/*
 * Turns one snapshot of drives, decoy state, settings and update phase into the tree of entries
 * that the menu shows. buildStatusMenu is the way in: it picks a layout by the number of
 * registered drives, then adds the update, unavailable-drive and settings parts around it. Small
 * builders make the single entries, and the state helpers at the end supply texts, icons and the
 * mounted test. Nothing is kept between calls, so the same inputs give the same tree. Entries
 * point back by position into the input lists, so a chosen entry has meaning only with the inputs
 * it was built from.
 */
#include "FenwardenApp/StatusMenuModel.hpp"

#include <filesystem>
#include <optional>
#include <variant>

namespace kavri {

namespace {

using Kind = MenuEntry::Kind;

// Leaves everything but kind and title at the defaults, so an entry is disabled and carries no
// command until a builder such as action or submenu says otherwise.
MenuEntry entry(Kind kind, std::string title = {}) {
  MenuEntry e;
  e.kind = kind;
  e.title = std::move(title);
  return e;
}

MenuEntry separator() { return entry(Kind::separator); }

MenuEntry info(std::string title) { return entry(Kind::info, std::move(title)); }

// `drive` is a position in MenuInputs::drives, or in MenuInputs::unavailable when the command is
// forgetUnavailable. Commands that concern no drive leave it at 0, so 0 alone does not mean the
// first drive.
MenuEntry action(std::string title, MenuCommand command, std::size_t drive = 0, std::string key = {}) {
  auto e = entry(Kind::action, std::move(title));
  e.key = std::move(key);
  e.enabled = true;
  e.command = command;
  e.drive = drive;
  return e;
}

// `checked` is the value as it stands when the menu is built; the entry itself does not say what
// choosing it will set.
MenuEntry toggle(std::string title, MenuCommand command, bool checked) {
  auto e = action(std::move(title), command);
  e.checkable = true;
  e.checked = checked;
  return e;
}

// Enabled so that it can be opened, while its command stays none: only the children do something.
MenuEntry submenu(std::string title, std::vector<MenuEntry> children) {
  auto e = entry(Kind::submenu, std::move(title));
  e.enabled = true;
  e.children = std::move(children);
  return e;
}

// Stays disabled, as it only shows state; `mounted` travels beside the text so that a drawn header
// need not parse `detail`.
MenuEntry header(std::string detail, bool mounted) {
  auto e = entry(Kind::header, "KAVRI");
  e.detail = std::move(detail);
  e.mounted = mounted;
  return e;
}

bool busy(const VaultState& s) {
  return s.is<VaultState::AwaitingTouch>() || s.is<VaultState::Mounting>() || s.is<VaultState::MountingThenLock>() ||
         s.is<VaultState::ForceDetaching>() || s.is<VaultState::Detaching>();
}

// Empty for the states that busy() lists. Both callers deal with those states themselves:
// addFlatDrive returns before asking, and driveItem shows a "Working…" line instead.
std::vector<MenuEntry> primaryActions(const MenuDrive& d, std::size_t i) {
  const auto& s = d.state;
  if (s.is<VaultState::Unlocked>() || s.is<VaultState::GracePeriod>()) {
    return {action("Open KAVRI Drive", MenuCommand::openDrive, i), action("Lock KAVRI Drive", MenuCommand::lockDrive, i)};
  }
  if (s.is<VaultState::LockPending>()) return {action("Try locking again", MenuCommand::lockDrive, i)};
  if (s.is<VaultState::Locked>()) return {action("Unlock KAVRI Drive", MenuCommand::unlockDrive, i)};
  return {};
}

// Adding a key, key support and deletion are offered in whatever state the drive is; the rest
// depends on it. A locked drive, for example, gets "Add a key", the recovery phrase and the
// repair, then support and deletion, but no key removal and no decoy items.
MenuEntry manageItem(const MenuDrive& d, std::size_t i) {
  const bool mounted = isMounted(d.state);
  std::vector<MenuEntry> items;
  items.push_back(action("Add a key", MenuCommand::addKey, i));
  if (mounted) items.push_back(action("Remove a key", MenuCommand::removeKey, i));
  if (d.state.is<VaultState::Locked>()) items.push_back(action("Unlock with recovery phrase", MenuCommand::recoveryUnlock, i));
  // Unlocks as well: the repair needs the drive's key.
  if (d.state.is<VaultState::Locked>()) items.push_back(action("Repair KAVRI Drive", MenuCommand::repairDrive, i));
  // The decoy items need both a mounted drive and one that requires a PIN. The separator is added
  // inside the condition so that no empty group is left when they are absent.
  if (mounted && d.requirePIN) {
    items.push_back(separator());
    if (d.decoyConfigured) {
      items.push_back(action("Change decoy password", MenuCommand::changeDecoy, i));
      items.push_back(action("Remove decoy drive", MenuCommand::removeDecoy, i));
    } else {
      items.push_back(action("Create decoy drive", MenuCommand::createDecoy, i));
    }
  }
  items.push_back(separator());
  items.push_back(action("KAVRI Key Support", MenuCommand::keySupport, i));
  items.push_back(separator());
  items.push_back(action("Delete KAVRI Drive", MenuCommand::deleteDrive, i));
  return submenu("Manage", std::move(items));
}

void addFlatDrive(std::vector<MenuEntry>& menu, const MenuInputs& in) {
  // Needs at least one drive, since front() on an empty vector is undefined; buildStatusMenu calls
  // this only when there is exactly one.
  const auto& d = in.drives.front();
  // With the decoy mounted, the real drive's state is not shown: header and item titles read
  // exactly as for an unlocked drive, and only the commands differ. Changing a title here without
  // its twin in primaryActions would let the two menus be told apart.
  if (in.decoyMounted) {
    menu.push_back(header("Unlocked", true));
    menu.push_back(separator());
    menu.push_back(action("Open KAVRI Drive", MenuCommand::openDecoy));
    menu.push_back(action("Lock KAVRI Drive", MenuCommand::lockDecoy));
    menu.push_back(separator());
    menu.push_back(manageItem(d, 0));
    return;
  }
  menu.push_back(header(stateText(d.state), isMounted(d.state)));
  menu.push_back(separator());
  // While an operation runs, the drive's part ends with the header: neither the primary actions
  // nor "Manage" are offered.
  if (busy(d.state)) return;
  for (auto& e : primaryActions(d, 0)) menu.push_back(std::move(e));
  menu.push_back(separator());
  menu.push_back(manageItem(d, 0));
}

// The desktop menus have no subtitles: label and state share the title.
MenuEntry driveItem(const MenuDrive& d, std::size_t i) {
  std::vector<MenuEntry> items;
  const auto& s = d.state;
  // These are the states for which primaryActions returns something. The two lists must stay in
  // step: a state named here but not there would give a submenu that begins with a separator.
  if (s.is<VaultState::Locked>() || s.is<VaultState::Unlocked>() || s.is<VaultState::GracePeriod>() ||
      s.is<VaultState::LockPending>()) {
    items = primaryActions(d, i);
  } else {
    items.push_back(info("Working…"));
  }
  items.push_back(separator());
  items.push_back(manageItem(d, i));
  // A drive labelled "Photos" that is locked becomes "Photos — Locked", so the state can be read
  // without opening the submenu.
  auto e = submenu(d.label + " — " + stateText(s), std::move(items));
  e.icon = stateIcon(s);
  e.drive = i;
  return e;
}

// Why a drive is unavailable, in the words its own item ends with: a tray
// shows no tooltips, and the reason must not wait behind its submenu.
std::string unavailableWhy(const MenuUnavailableDrive& d) {
  switch (d.cause) {
    case UnavailableCause::missing: return "not found at " + d.path;
    case UnavailableCause::diskNotConnected: return "its disk “" + d.detail + "” isn’t connected";
    case UnavailableCause::refused: return "its folder " + d.detail;
    case UnavailableCause::unreadable: return "its metadata can’t be read";
  }
  // Reached only by a value outside the enumerators; each named cause has returned above.
  return "its metadata can’t be read";
}

// A stored drive that could not be registered: why, and the way to take it
// off the list (its files stay). It stays there until then, tried at every
// start, since a folder may come back.
MenuEntry unavailableItem(const MenuUnavailableDrive& d, std::size_t i) {
  // The title uses only the last part of the path: "/data/Photos" with cause missing reads "Photos
  // — Unavailable: not found at /data/Photos". The longer reason is the first line inside. The
  // index counts in the unavailable list, not among the drives.
  auto e = submenu(std::filesystem::path(d.path).filename().string() + " — Unavailable: " + unavailableWhy(d),
                   {info(d.reason), separator(), action("Remove from list", MenuCommand::forgetUnavailable, i)});
  return e;
}

// No value means the menu gets no update line, which lets the caller skip its placing as well.
// Progress is an info entry, so it cannot be chosen while the download runs.
std::optional<MenuEntry> updateItem(const MenuInputs& in) {
  switch (in.updatePhase) {
    case UpdatePhase::none: return std::nullopt;
    case UpdatePhase::available: return action("Download update " + in.latestVersion, MenuCommand::downloadUpdate);
    case UpdatePhase::downloading: return info("Downloading update… " + std::to_string(in.percent) + "%");
    case UpdatePhase::ready: return action("Show downloaded update " + in.latestVersion, MenuCommand::showUpdate);
  }
  return std::nullopt;
}

// Where idle time cannot be measured the choices are greyed and "Off" is
// what holds; the stored choice comes back where it can be measured again.
MenuEntry autoLockItem(std::int64_t current, bool measured) {
  std::vector<MenuEntry> items;
  if (!measured) {
    items.push_back(info("Idle time can’t be measured on this desktop"));
    items.push_back(separator());
  }
  for (const auto minutes : autoLockChoices) {
    // With 15 stored and idle time measured, only "15 min" is checked; unmeasured, only "Off" is.
    // A stored value that is not among the choices, such as 10, leaves all of them unchecked.
    auto e = toggle(minutes == 0 ? std::string("Off") : std::to_string(minutes) + " min", MenuCommand::setAutoLock,
                    measured ? minutes == current : minutes == 0);
    // Overrides the enabled flag that toggle sets. The choices share one command, so `value` is
    // what tells them apart.
    e.enabled = measured;
    e.value = minutes;
    items.push_back(std::move(e));
  }
  return submenu("Auto-lock", std::move(items));
}

MenuEntry settingsItem(const MenuInputs& in) {
  std::vector<MenuEntry> items{
      autoLockItem(in.idleLockMinutes, in.idleMeasured),
      separator(),
      toggle("Open at login", MenuCommand::toggleOpenAtLogin, in.openAtLogin),
      toggle("Unlock when a key is inserted", MenuCommand::toggleUnlockOnInsert, in.unlockOnInsert),
  };
  if (in.updatesSetUp) {
    items.push_back(separator());
    items.push_back(toggle("Automatically check for updates", MenuCommand::toggleAutoCheck, in.autoCheckUpdates));
    items.push_back(action("Check for updates…", MenuCommand::checkForUpdates));
  }
  items.push_back(separator());
  items.push_back(action("About KAVRI", MenuCommand::about));
  return submenu("Settings", std::move(items));
}

}  // namespace

std::string stateText(const VaultState& state) {
  // There is a lambda for each state and no catch-all, so a state added to VaultState stops this
  // from compiling until it is given a text.
  return std::visit(
      Overloaded{[](const VaultState::Unlocked&) -> std::string { return "Unlocked"; },
      [](const VaultState::GracePeriod&) -> std::string { return "Key removed — locking soon…"; },
      [](const VaultState::LockPending&) -> std::string { return "Disk in use — still trying to lock…"; },
      [](const VaultState::Locked&) -> std::string { return "Locked"; },
      [](const VaultState::AwaitingTouch&) -> std::string { return "Touch your key"; },
      [](const VaultState::Mounting&) -> std::string { return "Mounting…"; },
      [](const VaultState::MountingThenLock&) -> std::string { return "Locking…"; },
      [](const VaultState::ForceDetaching&) -> std::string { return "Locking…"; },
      [](const VaultState::Detaching&) -> std::string { return "Locking…"; }},
      state.value);
}

// The hourglass is what remains for states not named above, so a new state gets it without any
// error from the compiler.
MenuIcon stateIcon(const VaultState& state) {
  if (state.is<VaultState::Unlocked>() || state.is<VaultState::GracePeriod>()) return MenuIcon::lockOpen;
  if (state.is<VaultState::LockPending>()) return MenuIcon::lockWarning;
  if (state.is<VaultState::Locked>() || state.is<VaultState::ForceDetaching>()) return MenuIcon::lockClosed;
  return MenuIcon::hourglass;
}

bool isMounted(const VaultState& state) {
  return state.is<VaultState::Unlocked>() || state.is<VaultState::GracePeriod>() || state.is<VaultState::Detaching>();
}

// Asks each state for its mount point and does not go through isMounted; one drive that has one is
// enough.
bool drivesOpen(const std::vector<VaultState>& states, bool decoyMounted) {
  if (decoyMounted) return true;
  for (const auto& s : states) {
    if (s.mountPoint()) return true;
  }
  return false;
}

std::vector<MenuEntry> buildStatusMenu(const MenuInputs& in) {
  std::vector<MenuEntry> menu;
  const auto n = in.drives.size();
  if (n == 0) {
    menu.push_back(info("No KAVRI Drive"));
  } else if (n == 1) {
    addFlatDrive(menu, in);
  } else {
    // The decoy drive is reached as in the one-drive layout, above the list.
    if (in.decoyMounted) {
      menu.push_back(action("Open KAVRI Drive", MenuCommand::openDecoy));
      menu.push_back(action("Lock KAVRI Drive", MenuCommand::lockDecoy));
      menu.push_back(separator());
    }
    for (std::size_t i = 0; i < n; ++i) menu.push_back(driveItem(in.drives[i], i));
  }
  if (auto update = updateItem(in)) {
    // With fewer than two drives the first entry is the "No KAVRI Drive" line or the header, and
    // the update goes right below it. Both branches above have added at least that entry, so
    // begin() + 1 is valid. With several drives there is no such line, so the update goes on top
    // with its own separator.
    if (n < 2) {
      menu.insert(menu.begin() + 1, std::move(*update));
    } else {
      menu.insert(menu.begin(), std::move(*update));
      menu.insert(menu.begin() + 1, separator());
    }
  }
  if (!in.unavailable.empty()) {
    menu.push_back(separator());
    for (std::size_t i = 0; i < in.unavailable.size(); ++i) menu.push_back(unavailableItem(in.unavailable[i], i));
  }
  // Counts registered drives only: someone whose sole stored drive is unavailable still gets the
  // items to create or add one.
  if (n == 0) {
    menu.push_back(separator());
    menu.push_back(action("Create new KAVRI Drive", MenuCommand::createDrive, 0, "n"));
    menu.push_back(action("Add existing KAVRI Drive", MenuCommand::addExisting, 0, "o"));
  }
  menu.push_back(separator());
  menu.push_back(settingsItem(in));
  menu.push_back(action("Quit KAVRI", MenuCommand::quit, 0, "q"));
  return menu;
}

}  // namespace kavri
