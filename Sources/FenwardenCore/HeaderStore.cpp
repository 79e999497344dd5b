#include "FenwardenCore/HeaderStore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FenwardenCore/AtomicFile.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/HeaderMirror.hpp"

namespace kavri::HeaderStore {
namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;

// Header operations on one folder are serialised within the process: a write
// on the main thread and a coordinator's load that writes a keychain copy
// back could otherwise interleave their renames.
std::mutex& folderLock(const VaultLayout& layout) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::string key = std::filesystem::absolute(layout.root, ec).lexically_normal().string();
  if (ec) key = layout.root.string();
  std::lock_guard guard(tableLock);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::optional<Header> readHeader(const std::filesystem::path& file) {
  auto bytes = AtomicFile::read(file, maxHeaderFileSize);
  if (!bytes) return std::nullopt;
  return HeaderBytes::deserialize(*bytes);
}

// Whether the old header may stay on disk as the backup: only when the new
// header keeps every one of its unlockers (by id). An unreadable old header
// is never kept.
bool canKeepAsBackup(const std::filesystem::path& oldFile, const Header& newHeader) {
  std::optional<Header> old;
  try {
    old = readHeader(oldFile);
  } catch (const FenwardenError&) {
    return false;
  }
  if (!old) return false;
  return std::all_of(old->unlockers.begin(), old->unlockers.end(), [&](const Unlocker& kept) {
    return std::any_of(newHeader.unlockers.begin(), newHeader.unlockers.end(),
                       [&](const Unlocker& u) { return u.id == kept.id; });
  });
}

void writeLocked(const Header& header, const VaultLayout& layout) {
  AtomicFile::createFolders(layout.root, folderMode);
  const auto bytes = HeaderBytes::serialize(header);

  const auto temporary = layout.temporaryURL();
  const auto current = layout.headerURL();
  const auto backup = layout.backupURL();

  AtomicFile::write(temporary, bytes, fileMode);
  AtomicFile::setMode(temporary, fileMode);

  if (AtomicFile::exists(current)) {
    if (AtomicFile::exists(backup)) AtomicFile::remove(backup);
    if (canKeepAsBackup(current, header)) {
      AtomicFile::move(current, backup);
    } else {
      AtomicFile::write(backup, bytes, fileMode);
      AtomicFile::setMode(backup, fileMode);
      AtomicFile::remove(current);
    }
  }

  AtomicFile::move(temporary, current);
  AtomicFile::setMode(current, fileMode);

  HeaderMirror::save(header, layout.root);
}

}  // namespace

void write(const Header& header, const VaultLayout& layout) {
  std::lock_guard guard(folderLock(layout));
  writeLocked(header, layout);
}

HeaderLoadResult load(const VaultLayout& layout) {
  std::lock_guard guard(folderLock(layout));

  try {
    if (auto header = readHeader(layout.headerURL())) return {std::move(*header), false};
  } catch (const FenwardenError& error) {
    // A newer header must not be replaced by an older copy of it.
    if (error.is(FenwardenError::Code::unsupportedHeaderVersion)) throw;
  }

  const auto backup = layout.backupURL();
  if (AtomicFile::exists(backup)) {
    // A backup that reads but does not decode ends the load with its error.
    if (auto header = readHeader(backup)) return {std::move(*header), true};
  }

  if (!HeaderMirror::enabled()) throw FenwardenError::headerCorrupt(false);

  auto header = HeaderMirror::lookup(layout.root, HeaderMirror::currentService());
  if (!header) {
    header = HeaderMirror::lookup(layout.root, HeaderMirror::legacyService());
    if (header) HeaderMirror::save(*header, layout.root);
  }
  if (!header) throw FenwardenError::headerCorrupt(false);

  try {
    writeLocked(*header, layout);
  } catch (...) {
    // The next load simply uses the keychain copy again.
  }
  return {std::move(*header), true};
}

}  // namespace kavri::HeaderStore
