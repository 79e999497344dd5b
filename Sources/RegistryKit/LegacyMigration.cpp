/*
 * Copies a chosen set of values from an older JSON settings file into the current store, then sets
 * a done flag that makes later calls return at once. A missing or unreadable older file sets the
 * flag too, so the copy is not tried again at the next start.
 */
#include "RegistryKit/LegacyMigration.hpp"

#include <cstdlib>

#include "FenwardenCore/AtomicFile.hpp"
#include "FenwardenCore/JSONText.hpp"
#include "FenwardenCore/Log.hpp"

namespace fs = std::filesystem;

namespace kavri::LegacyMigration {

namespace {

// In the order they are copied.
constexpr const char* copiedKeys[] = {"vaultPaths", "idleLockMinutes", "unlockOnInsert", "appLanguage",
                                      "welcomeShown"};
constexpr std::string_view decoyPrefix = "decoyPasswordConfigured.";
constexpr std::size_t maxFileSize = 4 * 1024 * 1024;

// The older settings, none when there are none or they cannot be read.
std::optional<JSONValue::Object> readLegacy(const fs::path& file) {
  const auto bytes = AtomicFile::read(file, maxFileSize);
  if (!bytes) return std::nullopt;
  try {
    JSONValue root = JSONText::read(*bytes);
    // Valid JSON whose root is not an object, an array say, falls through to the same log line and
    // empty result as a parse error.
    if (auto* object = root.asObject()) return std::move(*object);
  } catch (const std::exception&) {
  }
  Log::process("[KAVRI] older settings unreadable, nothing migrated: " + file.string());
  return std::nullopt;
}

}  // namespace

fs::path legacyFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask. With HOME unset or empty the path
  // is /.config/Fenwarden/settings.json.
  if (config && config[0] == '/') return fs::path(config) / "Fenwarden" / "settings.json";
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] ? home : "/") / ".config" / "Fenwarden" / "settings.json";
}

void migrateIfNeeded(SettingsStore& settings, const fs::path& legacy) {
  if (settings.boolean(doneKey, false)) return;
  if (const auto older = readLegacy(legacy)) {
    // Values are copied as stored, whatever their kind; ours always win.
    for (const char* key : copiedKeys) {
      auto it = older->find(key);
      if (it != older->end() && !settings.contains(key)) settings.note(key, it->second);
    }
    // These keys share a prefix but end differently, so they are found by a scan instead of by
    // name.
    for (const auto& [key, value] : *older) {
      if (key.starts_with(decoyPrefix) && !settings.contains(key)) settings.note(key, value);
    }
  }
  settings.noteBoolean(doneKey, true);
}

}  // namespace kavri::LegacyMigration
