// The user's settings: plain keys ("vaultPaths", "idleLockMinutes",
// "realPartitionLimited.<id>", ...) mapped to JSON values, kept in one JSON
// object on disk. A value keeps its kind across a write and a read: a number
// stays a number and a one-element list stays a list, which an INI form would
// not promise. A missing key means its default, so readers always name one.
//
// Every change is written at once through the durable writer, with a
// checksum of its own (SettingsSeal), and then once more as the last good
// copy ("settings.json.last-good"): the last file the store itself wrote
// whole, never one that merely parses. A file that cannot be read or
// parsed, or that reads but is not as the store wrote it, is moved
// aside (kept beside it as "settings.json.damaged-<UTC time>", with one log
// line) and the settings come back from the last good copy, joined with what
// can still be read of the damaged file (SettingsSalvage), so a drive either
// lists is listed again (a file that reads but is not the store's own joins
// only where no last good copy reads); they are written back at once, and restoration()
// tells the program once what happened. When nothing at all could be
// restored, the settings start empty, and what the program notes for itself
// (note()) stays in memory until the user changes a setting (set()), so a
// start-up never replaces the user's file with defaults on its own. Safe to
// use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenCore/JSONValue.hpp"

namespace kavri {

class SettingsStore {
 public:
  // Loads `file` when it exists. The folder is created (0700) on the first
  // write, not here, so merely reading settings leaves no trace.
  explicit SettingsStore(std::filesystem::path file);

  // $XDG_CONFIG_HOME/Kavri/settings.json (default ~/.config/Kavri/...).
  static std::filesystem::path defaultFile();

  const std::filesystem::path& file() const noexcept { return file_; }

  bool contains(std::string_view key) const;
  // Every key that begins with `prefix`, in key order.
  std::vector<std::string> keysStartingWith(std::string_view prefix) const;
  std::optional<JSONValue> value(std::string_view key) const;

  // Typed reads: the fallback when the key is missing or holds another kind.
  bool boolean(std::string_view key, bool fallback) const;
  // Whole numbers only; a fractional number is truncated toward zero, as a
  // user-defaults integer read would.
  std::int64_t integer(std::string_view key, std::int64_t fallback) const;
  std::optional<std::string> string(std::string_view key) const;
  // A list of texts; none when missing or when any element is not a text.
  std::optional<std::vector<std::string>> strings(std::string_view key) const;

  // Stores and writes. A write that fails keeps the value in memory for this
  // run, logs once per failure and answers false.
  bool set(std::string_view key, JSONValue value);
  bool setBoolean(std::string_view key, bool value) { return set(key, JSONValue::boolean(value)); }
  bool setInteger(std::string_view key, std::int64_t value) { return set(key, JSONValue::integer(value)); }
  bool setString(std::string_view key, std::string value) { return set(key, JSONValue::string(std::move(value))); }
  bool setStrings(std::string_view key, const std::vector<std::string>& values);
  bool remove(std::string_view key);

  // Stores a value the program keeps for itself rather than one the user
  // chose (a migration's done-flag, the welcome shown). Written like set(),
  // except after a damaged file was moved aside at load: then it is held in
  // memory and written with the user's next change.
  bool note(std::string_view key, JSONValue value);
  bool noteBoolean(std::string_view key, bool value) { return note(key, JSONValue::boolean(value)); }

  // Where the damaged file of this run was kept; none when the file read
  // well (or was missing).
  std::optional<std::filesystem::path> damagedCopy() const;

  // What the load of this run restored, when the file was damaged, or
  // missing while its last good copy was there.
  struct Restoration {
    enum class Source {
      lastGoodCopy,  // the last good copy (and what the damaged file still held)
      damagedFile,   // only what could still be read of the damaged file
      nothing,       // nothing: the settings start empty
    };
    Source source = Source::nothing;
    // Where the damaged file was kept; none when the file was missing.
    std::optional<std::filesystem::path> damagedCopy;
  };
  std::optional<Restoration> restoration() const;

  // The last good copy of `file`, beside it.
  static std::filesystem::path lastGoodFile(const std::filesystem::path& file);

  // Called after any key changed, outside the store's lock, on the thread
  // that made the change.
  using Observer = std::function<void(const std::string& key)>;
  void setObserver(Observer observer);

 private:
  bool persistLocked();
  void keepLastGood(std::span<const std::uint8_t> bytes);
  void restore(bool damaged, const std::optional<std::vector<std::uint8_t>>& bytes, const JSONValue::Object* foreign);
  bool store(std::string_view key, JSONValue value, bool usersChange);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  JSONValue::Object values_;
  std::optional<std::filesystem::path> damagedCopy_;
  std::optional<Restoration> restoration_;
  // A damaged file was moved aside and the user has changed nothing since.
  bool holdingNotes_ = false;
  Observer observer_;
};

}  // namespace kavri
