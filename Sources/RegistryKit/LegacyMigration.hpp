// Carries the settings of the product's older generation over, once per
// user: its settings file lies under the older name beside ours, and the
// values that still mean the same thing are copied where ours has none.
#pragma once

#include <filesystem>

#include "FenwardenCore/Settings/SettingsStore.hpp"

namespace kavri::LegacyMigration {

inline constexpr const char* doneKey = "migratedFromFenwarden";

// $XDG_CONFIG_HOME/Fenwarden/settings.json (default ~/.config/...).
std::filesystem::path legacyFile();

// Called once at start-up, before the registry starts. Never fails; the
// older file is only read.
void migrateIfNeeded(SettingsStore& settings, const std::filesystem::path& legacy = legacyFile());

}  // namespace kavri::LegacyMigration
