// Waiting for the user to touch the key (the key blinks meanwhile).
#include <fido.h>

#include <algorithm>
#include <chrono>

#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/LibFido2Support.hpp"

namespace kavri {

namespace {
constexpr int pollMilliseconds = 200;
// A time-out beyond this is a wait without end, and keeps the deadline
// arithmetic far from overflow; NaN and negative time-outs end at once.
constexpr double longestTimeoutSeconds = 365.0 * 24 * 3600;
}  // namespace

void LibFido2Provider::awaitTouchNow(double timeoutSeconds) const {
  using Clock = std::chrono::system_clock;
  OpenKey key(*this);
  if (const int status = fido_dev_get_touch_begin(key.get()); status != FIDO_OK) throw mapError(status, key.get());

  const double seconds = timeoutSeconds > 0 ? std::min(timeoutSeconds, longestTimeoutSeconds) : 0.0;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int touched = 0;
  // On time-out no cancel is sent: closing the key ends its request.
  while (!touched) {
    throwIfCancelRequested();
    if (Clock::now() >= deadline) throw FenwardenError::touchTimeout();
    if (const int status = fido_dev_get_touch_status(key.get(), &touched, pollMilliseconds); status != FIDO_OK) {
      throw mapError(status, key.get());
    }
  }
}

}  // namespace kavri
