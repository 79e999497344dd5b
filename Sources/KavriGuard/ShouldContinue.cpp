#include "KavriGuard/ShouldContinue.hpp"

#include <utility>

namespace kavri {

std::function<bool()> makeShouldContinue(const TerminationFlag& terminating,
                                         std::filesystem::path appInstanceLock,
                                         AppRunningProbe appIsRunning) {
  return [&terminating, lock = std::move(appInstanceLock), probe = std::move(appIsRunning)] {
    if (terminating.value()) return false;
    return !probe(lock);
  };
}

}  // namespace kavri
