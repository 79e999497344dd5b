// Who has the helper's files open. The image file and the container file
// for writing exclude each other; and a helper whose tool went before the
// attach was done waits here until nothing has them open. Shared apart from
// the file system, so that a waiter never keeps the image key alive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kavri::diskimage {

class ImageOpeners {
 public:
  enum class Opener : std::uint64_t { containerReader = 0, image = 1, containerWriter = 2 };
  // Refused (false) when the other kind is open.
  bool admit(Opener opener);
  void release(Opener opener);
  // Returns once neither the image file nor the container file is open for
  // writing. A loop device over the image holds it open for as long as it
  // is bound, and so does a descriptor still on its way to the disk service.
  void waitUntilUnopened();

 private:
  std::mutex lock_;
  std::condition_variable gone_;
  int image_ = 0;
  int containerWriters_ = 0;
};

}  // namespace kavri::diskimage
