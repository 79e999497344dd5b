// Work that may block for a long time runs on a thread of its own, one per
// piece of work in flight: a touch or a PIN prompt can wait for minutes, and a
// fixed pool would let one such wait starve the next unlock. The result comes
// back as an Outcome posted to the caller's executor; when that executor is
// gone by then, the result is dropped (its destructor still runs, so any
// SecureBytes in it are wiped). When the system has no thread to give, the
// failure (a std::system_error) is posted the same way: a caller waiting for
// an answer gets one either way.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>

#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"

namespace kavri {

namespace detail {
std::atomic<int>& blockingInFlight();
// Runs body on a detached thread of its own; throws std::system_error when
// none can be started.
void startDetachedThread(std::function<void()> body);
}  // namespace detail

// Test hook: replaces how runBlocking starts its threads (an empty function
// restores the real one), so a test can refuse a thread as a full system does.
void setThreadStarterForTesting(std::function<void(std::function<void()>)> starter);

// How many runBlocking threads are running now (for tests and diagnostics).
inline int blockingWorkInFlight() { return detail::blockingInFlight().load(); }

// At exit: waits until no runBlocking work runs (a discarded drive's folder
// still being removed, a download's temporary file), at most `bound`; true
// when none is left. Exceeding the bound is logged.
bool waitForBlockingWork(std::chrono::milliseconds bound);

template <class Work, class Done>
void runBlocking(WeakExecutor replyOn, Work work, Done done) {
  using R = std::invoke_result_t<Work&>;
  // Shared, so the caller's completion survives a thread that never starts.
  struct Job {
    WeakExecutor replyOn;
    Work work;
    Done done;
  };
  auto job = std::make_shared<Job>(Job{std::move(replyOn), std::move(work), std::move(done)});
  const auto answer = [](const std::shared_ptr<Job>& j, Outcome<R> result) {
    auto outcome = std::make_shared<Outcome<R>>(std::move(result));
    postIfAlive(j->replyOn, [outcome, done = std::move(j->done)]() mutable { done(std::move(*outcome)); });
  };
  detail::blockingInFlight().fetch_add(1);
  try {
    detail::startDetachedThread([job, answer] {
      answer(job, Outcome<R>::capture(job->work));
      detail::blockingInFlight().fetch_sub(1);
    });
  } catch (const std::system_error&) {
    detail::blockingInFlight().fetch_sub(1);
    answer(job, Outcome<R>::failure(std::current_exception()));
  }
}

}  // namespace kavri
