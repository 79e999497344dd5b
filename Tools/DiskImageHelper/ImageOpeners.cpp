/*
 * Keeps two counts and a set of handles under one lock: admit and noteLoopReader add to them,
 * release takes away and wakes both waits.
 */
#include "ImageOpeners.hpp"

namespace kavri::diskimage {

std::optional<ImageOpeners::Handle> ImageOpeners::admit(Opener opener) {
  std::lock_guard hold(lock_);
  switch (opener) {
    case Opener::image:
      if (containerWriters_ > 0) return std::nullopt;
      ++image_;
      break;
    case Opener::containerWriter:
      if (image_ > 0) return std::nullopt;
      ++containerWriters_;
      break;
    case Opener::containerReader:
      break;
  }
  // The low two bits carry the kind, which release reads back: a first handle for the image is 1
  // << 2 | 1 = 5, and 5 & 3 = 1.
  return (++next_ << 2) | static_cast<Handle>(opener);
}

void ImageOpeners::release(Handle handle) {
  std::lock_guard hold(lock_);
  const auto opener = kindOf(handle);
  if (opener == Opener::image && image_ > 0) --image_;
  if (opener == Opener::containerWriter && containerWriters_ > 0) --containerWriters_;
  loopReaders_.erase(handle);
  // Wakes all, since the two waits share this condition but test different state.
  gone_.notify_all();
}

void ImageOpeners::noteLoopReader(Handle handle) {
  std::lock_guard hold(lock_);
  loopReaders_.insert(handle);
}

void ImageOpeners::waitUntilUnopened() {
  std::unique_lock hold(lock_);
  gone_.wait(hold, [&] { return image_ == 0 && containerWriters_ == 0; });
}

void ImageOpeners::waitUntilNoLoopReads() {
  std::unique_lock hold(lock_);
  gone_.wait(hold, [&] { return loopReaders_.empty(); });
}

}  // namespace kavri::diskimage
