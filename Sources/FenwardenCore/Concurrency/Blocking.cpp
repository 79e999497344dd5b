/*
 * Keeps the process-wide count of blocking work and starts its threads. runBlocking raises the
 * count before asking for a thread and lowers it once the result is handed over or the start has
 * failed; waitForBlockingWork polls that count until it is zero or time is up.
 */
#include "FenwardenCore/Concurrency/Blocking.hpp"

#include <mutex>
#include <string>
#include <thread>

#include "FenwardenCore/Log.hpp"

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

bool waitForBlockingWork(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (blockingWorkInFlight() > 0) {
    // Checked only while work remains, so a zero bound still answers true when nothing runs.
    if (std::chrono::steady_clock::now() >= deadline) {
      Log::process("[KAVRI] exiting with " + std::to_string(blockingWorkInFlight()) +
                   " blocking task(s) still running after " + std::to_string(bound.count()) + " ms");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
      // Called with the mutex held: a test's starter must not set another starter or start
      // blocking work inline, or it would deadlock.
      starterForTesting()(std::move(body));
      return;
    }
  }
  std::thread(std::move(body)).detach();
}

}  // namespace detail
}  // namespace kavri
