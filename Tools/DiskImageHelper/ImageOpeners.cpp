#include "ImageOpeners.hpp"

namespace kavri::diskimage {

bool ImageOpeners::admit(Opener opener) {
  std::lock_guard hold(lock_);
  switch (opener) {
    case Opener::image:
      if (containerWriters_ > 0) return false;
      ++image_;
      return true;
    case Opener::containerWriter:
      if (image_ > 0) return false;
      ++containerWriters_;
      return true;
    case Opener::containerReader:
      return true;
  }
  return false;
}

void ImageOpeners::release(Opener opener) {
  std::lock_guard hold(lock_);
  if (opener == Opener::image && image_ > 0) --image_;
  if (opener == Opener::containerWriter && containerWriters_ > 0) --containerWriters_;
  if (image_ == 0 && containerWriters_ == 0) gone_.notify_all();
}

void ImageOpeners::waitUntilUnopened() {
  std::unique_lock hold(lock_);
  gone_.wait(hold, [&] { return image_ == 0 && containerWriters_ == 0; });
}

}  // namespace kavri::diskimage
