/*
 * Builds the clean-up's stop test. The closure refers to the flag, so each call reads its current
 * value, but owns the path and both probes.
 */
#include "KavriGuard/ShouldContinue.hpp"

#include <system_error>
#include <utility>

namespace kavri {

bool lockFilePresent(const std::filesystem::path& appInstanceLock) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(appInstanceLock, error);
  // A lookup refused for lack of permission gives file_type::none, not not_found. A dangling
  // symlink also counts as present.
  return status.type() != std::filesystem::file_type::not_found;
}

std::function<bool()> makeShouldContinue(const TerminationFlag& terminating,
                                         std::filesystem::path appInstanceLock,
                                         AppRunningProbe appIsRunning,
                                         LockPresentProbe lockPresent) {
  return [&terminating, lock = std::move(appInstanceLock), running = std::move(appIsRunning),
          present = std::move(lockPresent)] {
    if (terminating.value()) return false;
    if (!present(lock)) return false;
    return !running(lock);
  };
}

}  // namespace kavri
