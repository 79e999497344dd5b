#include "DiskImageCore/bundle/BandFileCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "DiskImageCore/bundle/BandFolder.hpp"
#include "DiskImageCore/bundle/BundleLayout.hpp"

namespace kavri::diskimage {

namespace {
[[noreturn]] void throwErrno(int error) { throw std::system_error(error, std::generic_category()); }
}  // namespace

BandFileCache::File::~File() {
  if (dirty_.load(std::memory_order_acquire)) owner_.notePending(band_);
}

BandFileCache::BandFileCache(int bandsDirFd, bool readOnly, std::size_t capacity)
    : dirFd_(bandsDirFd), readOnly_(readOnly), capacity_(capacity < 4 ? 4 : capacity) {}

BandFileCache::~BandFileCache() {
  try {
    syncDirty();
  } catch (...) {
    // Nothing is left to report to at this point; the writes stay in the
    // page cache and reach the disk with the next writeback.
  }
  std::unordered_map<std::uint64_t, Entry> closing;
  {
    std::lock_guard lock(mutex_);
    lru_.clear();
    closing.swap(open_);
  }
  closing.clear();  // File destructors take the lock
}

void BandFileCache::notePending(std::uint64_t band) {
  std::lock_guard lock(mutex_);
  pending_.insert(band);
}

BandFileCache::Handle BandFileCache::open(std::uint64_t band, bool create) {
  std::unique_lock lock(mutex_);
  if (auto found = open_.find(band); found != open_.end()) {
    lru_.splice(lru_.begin(), lru_, found->second.lru);
    return found->second.file;
  }
  const auto name = bandName(band);
  const int access = readOnly_ ? O_RDONLY : O_RDWR;
  bool created = false;
  auto fd = openBandFile(dirFd_, name, access | (create ? O_CREAT : 0), &created);
  if (!fd) {
    if (errno == ENOENT && !create) return nullptr;
    throwErrno(errno);
  }
  if (created) dirDirty_ = true;
  // Band files are read and written in long runs.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto file = std::make_shared<File>(*this, band, std::move(fd));
  lru_.push_front(band);
  open_.emplace(band, Entry{file, lru_.begin()});
  // Evicted files close outside the lock: their destructor takes it.
  std::vector<Handle> evicted;
  while (open_.size() > capacity_) {
    const auto oldest = lru_.back();
    lru_.pop_back();
    auto entry = open_.find(oldest);
    evicted.push_back(std::move(entry->second.file));
    open_.erase(entry);
  }
  lock.unlock();
  evicted.clear();
  return file;
}

bool BandFileCache::removeIfUnshared(std::uint64_t band) {
  std::unique_lock lock(mutex_);
  const auto name = bandName(band);
  struct stat status {};
  if (::fstatat(dirFd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return false;
  if (::unlinkat(dirFd_, name.c_str(), 0) != 0 && errno != ENOENT) throwErrno(errno);
  dirDirty_ = true;
  Handle dropped;
  if (auto found = open_.find(band); found != open_.end()) {
    lru_.erase(found->second.lru);
    dropped = std::move(found->second.file);
    open_.erase(found);
  }
  // The file is gone: its data no longer needs to reach the disk.
  if (dropped) dropped->takeDirty();
  pending_.erase(band);
  lock.unlock();
  return true;
}

void BandFileCache::syncDirty() {
  std::vector<Handle> files;
  std::set<std::uint64_t> closed;
  bool dirDirty;
  {
    std::lock_guard lock(mutex_);
    files.reserve(open_.size());
    for (auto& [band, entry] : open_) files.push_back(entry.file);
    closed.swap(pending_);
    dirDirty = std::exchange(dirDirty_, false);
  }
  int firstError = 0;
  for (auto& file : files) {
    if (!file->takeDirty()) continue;
    if (::fdatasync(file->fd()) != 0) {
      if (firstError == 0) firstError = errno;
      file->markDirty();
    }
  }
  for (const auto band : closed) {
    auto fd = openBandFile(dirFd_, bandName(band), O_RDONLY);
    if (!fd && errno == ENOENT) continue;  // removed since: nothing to make durable
    if (!fd || ::fdatasync(fd.get()) != 0) {
      if (firstError == 0) firstError = errno;
      notePending(band);
    }
  }
  if (dirDirty && ::fsync(dirFd_) != 0) {
    if (firstError == 0) firstError = errno;
    std::lock_guard lock(mutex_);
    dirDirty_ = true;
  }
  files.clear();  // may run File destructors, which take the lock
  if (firstError != 0) throwErrno(firstError);
}

}  // namespace kavri::diskimage
