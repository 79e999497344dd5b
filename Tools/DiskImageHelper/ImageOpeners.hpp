// Who has the helper's files open. The image file and the container file
// for writing exclude each other; and a helper whose tool went before the
// attach was done waits here until nothing has them open. Shared apart from
// the file system, so that a waiter never keeps the image key alive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace kavri::diskimage {

class ImageOpeners {
 public:
  enum class Opener : std::uint64_t { containerReader = 0, image = 1, containerWriter = 2 };
  // One open file of ours, as the kernel hands it back with each request:
  // its kind and a number of its own.
  using Handle = std::uint64_t;
  static Opener kindOf(Handle handle) { return static_cast<Opener>(handle & 3); }

  // Refused (absent) when the other kind is open.
  std::optional<Handle> admit(Opener opener);
  void release(Handle handle);
  // The kernel itself read or wrote through the handle: a loop device, whose
  // requests reach us as root's while we run as the desktop user. No
  // process of the user's can make such a request.
  void noteLoopReader(Handle handle);
  // Returns once neither the image file nor the container file is open for
  // writing. A loop device over the image holds it open for as long as it
  // is bound, and so does a descriptor still on its way to the disk service.
  void waitUntilUnopened();
  // Returns once no handle a loop device read through is open.
  void waitUntilNoLoopReads();

 private:
  std::mutex lock_;
  std::condition_variable gone_;
  int image_ = 0;
  int containerWriters_ = 0;
  std::uint64_t next_ = 0;
  std::set<Handle> loopReaders_;
};

}  // namespace kavri::diskimage
