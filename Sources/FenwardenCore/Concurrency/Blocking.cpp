#include "FenwardenCore/Concurrency/Blocking.hpp"

#include <mutex>

namespace kavri {

namespace {
std::mutex& starterMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::function<void()>)>& starterForTesting() {
  static std::function<void(std::function<void()>)> starter;
  return starter;
}
}  // namespace

void setThreadStarterForTesting(std::function<void(std::function<void()>)> starter) {
  std::lock_guard<std::mutex> lock(starterMutex());
  starterForTesting() = std::move(starter);
}

namespace detail {

std::atomic<int>& blockingInFlight() {
  static std::atomic<int> count{0};
  return count;
}

void startDetachedThread(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(starterMutex());
    if (starterForTesting()) {
      starterForTesting()(std::move(body));
      return;
    }
  }
  std::thread(std::move(body)).detach();
}

}  // namespace detail
}  // namespace kavri
