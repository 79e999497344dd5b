// Open band files, kept for reuse up to a bound. A band file is opened
// read-write in place and never replaced, so a band that is a hard link into
// another bundle is changed in that bundle too.
//
// Durability: a write marks its file dirty; syncDirty() makes every write
// made before the call durable, including writes to files that were closed
// since (their numbers are kept and the files reopened to be synced), and the
// bands folder itself when files were created or removed in it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

class BandFileCache {
 public:
  class File {
   public:
    File(BandFileCache& owner, std::uint64_t band, UniqueFd fd) : owner_(owner), band_(band), fd_(std::move(fd)) {}
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const noexcept { return fd_.get(); }
    void markDirty() noexcept { dirty_.store(true, std::memory_order_release); }
    bool takeDirty() noexcept { return dirty_.exchange(false, std::memory_order_acq_rel); }

   private:
    BandFileCache& owner_;
    std::uint64_t band_;
    UniqueFd fd_;
    std::atomic<bool> dirty_{false};
  };
  using Handle = std::shared_ptr<File>;

  BandFileCache(int bandsDirFd, bool readOnly, std::size_t capacity);
  ~BandFileCache();
  BandFileCache(const BandFileCache&) = delete;
  BandFileCache& operator=(const BandFileCache&) = delete;

  // The open file of a band; null when the band has no file and create is
  // false. Throws std::system_error when the file cannot be opened.
  Handle open(std::uint64_t band, bool create);
  // Removes the band's file when no other name links to it; otherwise the
  // caller must zero it in place. Returns whether it was removed.
  bool removeIfUnshared(std::uint64_t band);
  // Throws std::system_error with the first failure; dirty marks of files
  // that failed to sync are kept.
  void syncDirty();

 private:
  struct Entry {
    Handle file;
    std::list<std::uint64_t>::iterator lru;
  };
  void notePending(std::uint64_t band);

  int dirFd_;
  bool readOnly_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::set<std::uint64_t> pending_;  // dirty bands whose files were closed
  bool dirDirty_ = false;
  std::list<std::uint64_t> lru_;
  std::unordered_map<std::uint64_t, Entry> open_;
};

}  // namespace kavri::diskimage
