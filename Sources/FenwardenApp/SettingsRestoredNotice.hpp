// Tells the user, once, that the settings file was damaged or missing at
// start-up: what came back (from the last good copy, or only what the
// damaged file still held, or nothing) and where the damaged file is kept.
// A window of its own rather than a notification, which may pass unseen: the
// drive list is what is at stake.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "FenwardenCore/Settings/SettingsStore.hpp"

namespace kavri {

class AlertDialog;

namespace SettingsRestoredNotice {

// (title, body) for a restoration that left `drives` entries in the drive
// list.
std::pair<std::string, std::string> text(const SettingsStore::Restoration& restored, std::size_t drives);

// Shows the window (modeless, deleted when closed) when the store restored
// anything at its load; answers it, or nullptr when there is nothing to say.
AlertDialog* showIfRestored(const SettingsStore& settings);

}  // namespace SettingsRestoredNotice
}  // namespace kavri
