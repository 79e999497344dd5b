// The user's settings: plain keys ("vaultPaths", "idleLockMinutes",
// "decoyPasswordConfigured.<id>", ...) mapped to JSON values, kept in one JSON
// object on disk. A value keeps its kind across a write and a read: a number
// stays a number and a one-element list stays a list, which an INI form would
// not promise. A missing key means its default, so readers always name one.
//
// Every change is written at once through the durable writer; a file that
// cannot be read or parsed counts as no settings at all (with one log line),
// and is only replaced by the next change. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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

  // Called after any key changed, outside the store's lock, on the thread
  // that made the change.
  using Observer = std::function<void(const std::string& key)>;
  void setObserver(Observer observer);

 private:
  bool persistLocked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  JSONValue::Object values_;
  Observer observer_;
};

}  // namespace kavri
