// How a drive's lock is retried in the background after its detach failed.
#pragma once

namespace kavri {

struct LockRetryPolicy {
  // Seconds before the first retry; also the floor of every later pause.
  // Must be greater than 0.
  double initialDelay = 1.0;
  // The pause never grows beyond this many seconds.
  double maxDelay = 30.0;
  // After this failed attempt the processes holding the volume are reported
  // once (again five attempts after every restart).
  int stallAfterAttempts = 5;

  // 1, 2, 4, 8, 16, 30, 30, ... seconds; the holders after the fifth attempt.
  static constexpr LockRetryPolicy defaultPolicy() { return {}; }

  bool operator==(const LockRetryPolicy&) const = default;
};

}  // namespace kavri
