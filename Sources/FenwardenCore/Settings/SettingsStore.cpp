#include "FenwardenCore/Settings/SettingsStore.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>

#include "FenwardenCore/AtomicFile.hpp"
#include "FenwardenCore/JSONText.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Settings/SettingsSalvage.hpp"
#include "FenwardenCore/Settings/SettingsSeal.hpp"

namespace fs = std::filesystem;

namespace kavri {
namespace {

// Settings are a handful of keys; anything far larger is not ours.
constexpr std::size_t maxFileSize = 4 * 1024 * 1024;

struct Loaded {
  enum class State { missing, whole, damaged };
  State state = State::missing;
  JSONValue::Object values;
  // Whether the store wrote the file, when it reads whole.
  SettingsSeal::Check check = SettingsSeal::Check::unsealed;
  // What was read, whole or not; none when nothing could be.
  std::optional<std::vector<std::uint8_t>> bytes;
};

Loaded load(const fs::path& file) {
  Loaded loaded;
  try {
    if (!AtomicFile::exists(file)) return loaded;
    loaded.bytes = AtomicFile::readAll(file, maxFileSize);
  } catch (const std::exception& error) {
    Log::process(std::string("[KAVRI] settings unreadable: ") + file.string() + ": " + error.what());
    loaded.state = Loaded::State::damaged;
    return loaded;
  }
  loaded.state = Loaded::State::damaged;
  try {
    JSONValue root = JSONText::read(*loaded.bytes);
    if (auto* object = root.asObject()) {
      auto opened = SettingsSeal::open(std::move(*object));
      loaded.values = std::move(opened.values);
      loaded.check = opened.check;
      loaded.state = Loaded::State::whole;
      return loaded;
    }
    Log::process("[KAVRI] settings file is not a JSON object: " + file.string());
  } catch (const std::exception& error) {
    Log::process("[KAVRI] settings file damaged: " + file.string() + ": " + error.what());
  }
  return loaded;
}

JSONValue::Object salvaged(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return {};
  auto values = SettingsSalvage::read(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  values.erase(SettingsSeal::member);
  return values;
}

// "settings.json.damaged-20261217T013245Z", or with "-2", "-3"... when a copy
// of the same second is there already: an earlier copy is never replaced.
std::optional<fs::path> moveAside(const fs::path& file) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  for (int attempt = 1; attempt <= 100; ++attempt) {
    fs::path aside = file;
    aside += ".damaged-" + std::string(stamp) + (attempt > 1 ? "-" + std::to_string(attempt) : std::string());
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      Log::process("[KAVRI] damaged settings kept as " + aside.string());
      return aside;
    }
    if (errno != EEXIST) break;
  }
  Log::process("[KAVRI] damaged settings could not be moved aside: " + file.string() + ": " + std::strerror(errno));
  return std::nullopt;
}

}  // namespace

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) {
  Loaded loaded = load(file_);
  if (loaded.state == Loaded::State::whole) {
    if (loaded.check == SettingsSeal::Check::sealed) {
      values_ = std::move(loaded.values);
      keepLastGood(*loaded.bytes);
      return;
    }
    // Without a checksum: the first settings someone wrote by hand, or an
    // earlier version's file, whose last good copy it then equals.
    if (loaded.check == SettingsSeal::Check::unsealed) {
      const auto kept = AtomicFile::read(lastGoodFile(file_), maxFileSize);
      if (!AtomicFile::exists(lastGoodFile(file_)) || (kept && *kept == *loaded.bytes)) {
        values_ = std::move(loaded.values);
        return;
      }
    }
    // Text that reads as settings but that the store did not write: a key's
    // name or a drive's path may have changed in it. It goes aside like a
    // damaged file, and only the last good copy is trusted.
    Log::process("[KAVRI] settings file was not written whole by KAVRI: " + file_.string());
    damagedCopy_ = moveAside(file_);
    restore(true, std::nullopt, &loaded.values);
    return;
  }
  const bool damaged = loaded.state == Loaded::State::damaged;
  if (damaged) damagedCopy_ = moveAside(file_);
  restore(damaged, loaded.bytes, nullptr);
}

// The last good copy first, then whatever the damaged file and a damaged
// last good copy still hold: a drive any of them lists is listed again. A
// file that read whole but that the store did not write (`foreign`) counts
// only where no last good copy reads whole.
void SettingsStore::restore(bool damaged, const std::optional<std::vector<std::uint8_t>>& bytes,
                            const JSONValue::Object* foreign) {
  Loaded kept = load(lastGoodFile(file_));
  // A first start: there never were settings.
  if (!damaged && kept.state == Loaded::State::missing) return;
  const bool keptWhole = kept.state == Loaded::State::whole && kept.check != SettingsSeal::Check::broken;
  Restoration restored;
  restored.damagedCopy = damagedCopy_;
  JSONValue::Object values;
  if (keptWhole) {
    values = std::move(kept.values);
    restored.source = Restoration::Source::lastGoodCopy;
  }
  if (foreign) {
    if (!keptWhole) SettingsSalvage::join(values, *foreign);
  } else {
    SettingsSalvage::join(values, salvaged(bytes));
  }
  if (kept.state == Loaded::State::damaged) SettingsSalvage::join(values, salvaged(kept.bytes));
  if (kept.state == Loaded::State::whole && !keptWhole) SettingsSalvage::join(values, kept.values);
  if (restored.source == Restoration::Source::nothing && !values.empty())
    restored.source = Restoration::Source::damagedFile;
  values_ = std::move(values);
  if (restored.source == Restoration::Source::nothing) {
    holdingNotes_ = true;
    // The file was only missing, and nothing was there to restore.
    if (!damaged) return;
  } else {
    Log::process(std::string("[KAVRI] settings restored from ") +
                 (restored.source == Restoration::Source::lastGoodCopy ? "the last good copy" : "the damaged file"));
    persistLocked();
  }
  restoration_ = std::move(restored);
}

std::optional<SettingsStore::Restoration> SettingsStore::restoration() const {
  std::lock_guard lock(mutex_);
  return restoration_;
}

fs::path SettingsStore::lastGoodFile(const fs::path& file) {
  fs::path kept = file;
  kept += ".last-good";
  return kept;
}

std::optional<fs::path> SettingsStore::damagedCopy() const {
  std::lock_guard lock(mutex_);
  return damagedCopy_;
}

fs::path SettingsStore::defaultFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return fs::path(config) / "Kavri" / "settings.json";
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] ? home : "/") / ".config" / "Kavri" / "settings.json";
}

bool SettingsStore::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return values_.find(std::string(key)) != values_.end();
}

std::vector<std::string> SettingsStore::keysStartingWith(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : values_) {
    if (key.starts_with(prefix)) keys.push_back(key);
  }
  return keys;
}

std::optional<JSONValue> SettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool SettingsStore::boolean(std::string_view key, bool fallback) const {
  auto v = value(key);
  if (!v) return fallback;
  if (auto* b = v->asBool()) return *b;
  return fallback;
}

std::int64_t SettingsStore::integer(std::string_view key, std::int64_t fallback) const {
  auto v = value(key);
  if (!v) return fallback;
  if (auto* i = v->asInteger()) return *i;
  if (auto* d = v->asNumber()) {
    // Out of range or not a number: not a usable integer setting.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return fallback;
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  return fallback;
}

std::optional<std::string> SettingsStore::string(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (auto* s = v->asString()) return *s;
  return std::nullopt;
}

std::optional<std::vector<std::string>> SettingsStore::strings(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  auto* list = v->asArray();
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& element : *list) {
    auto* s = element.asString();
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

bool SettingsStore::set(std::string_view key, JSONValue value) { return store(key, std::move(value), true); }

bool SettingsStore::note(std::string_view key, JSONValue value) { return store(key, std::move(value), false); }

bool SettingsStore::store(std::string_view key, JSONValue value, bool usersChange) {
  // A key or value the writer refuses (text that is not UTF-8, a non-finite
  // number) would make every later write fail too: refuse it alone.
  try {
    JSONText::write(JSONValue::object({{std::string(key), value}}));
  } catch (const std::exception& error) {
    Log::process(std::string("[KAVRI] setting refused: ") + error.what());
    return false;
  }
  bool written;
  {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
    if (usersChange) holdingNotes_ = false;
    written = holdingNotes_ || persistLocked();
  }
  if (observer_) observer_(std::string(key));
  return written;
}

bool SettingsStore::setStrings(std::string_view key, const std::vector<std::string>& values) {
  JSONValue::Array list;
  list.reserve(values.size());
  for (const auto& s : values) list.push_back(JSONValue::string(s));
  return set(key, JSONValue::array(std::move(list)));
}

bool SettingsStore::remove(std::string_view key) {
  bool written;
  {
    std::lock_guard lock(mutex_);
    if (values_.erase(std::string(key)) == 0) return true;
    holdingNotes_ = false;
    written = persistLocked();
  }
  if (observer_) observer_(std::string(key));
  return written;
}

void SettingsStore::setObserver(Observer observer) { observer_ = std::move(observer); }

bool SettingsStore::persistLocked() {
  std::string text;
  try {
    AtomicFile::createFolders(file_.parent_path(), 0700);
    text = SettingsSeal::write(values_);
    AtomicFile::write(file_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
  } catch (const std::exception& error) {
    Log::process("[KAVRI] settings not saved: " + file_.string() + ": " + error.what());
    return false;
  }
  keepLastGood(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return true;
}

// A copy of its own, never a link: damage to the file must not reach it.
void SettingsStore::keepLastGood(std::span<const std::uint8_t> bytes) {
  const fs::path kept = lastGoodFile(file_);
  const auto held = AtomicFile::read(kept, maxFileSize);
  if (held && std::equal(held->begin(), held->end(), bytes.begin(), bytes.end())) return;
  try {
    AtomicFile::write(kept, bytes, 0600);
  } catch (const std::exception& error) {
    Log::process("[KAVRI] last good copy of the settings not saved: " + kept.string() + ": " + error.what());
  }
}

}  // namespace kavri
