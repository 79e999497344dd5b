// Work that may block for a long time runs on a thread of its own, one per
// piece of work in flight: a touch or a PIN prompt can wait for minutes, and a
// fixed pool would let one such wait starve the next unlock. The result comes
// back as an Outcome posted to the caller's executor; when that executor is
// gone by then, the result is dropped (its destructor still runs, so any
// SecureBytes in it are wiped).
#pragma once

#include <atomic>
#include <future>
#include <thread>
#include <type_traits>

#include "FenwardenCore/Concurrency/Executor.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"

namespace kavri {

namespace detail {
std::atomic<int>& blockingInFlight();
}

// How many runBlocking threads are running now (for tests and diagnostics).
inline int blockingWorkInFlight() { return detail::blockingInFlight().load(); }

template <class Work, class Done>
void runBlocking(WeakExecutor replyOn, Work work, Done done) {
  using R = std::invoke_result_t<Work&>;
  detail::blockingInFlight().fetch_add(1);
  std::thread([replyOn = std::move(replyOn), work = std::move(work), done = std::move(done)]() mutable {
    auto outcome = std::make_shared<Outcome<R>>(Outcome<R>::capture(work));
    postIfAlive(replyOn, [outcome, done = std::move(done)]() mutable { done(std::move(*outcome)); });
    detail::blockingInFlight().fetch_sub(1);
  }).detach();
}

// For callers that have nothing else to do meanwhile (the guard, tests):
// runs work on its own thread and waits for it.
template <class Work>
auto runBlockingAndWait(Work work) -> std::invoke_result_t<Work&> {
  auto task = std::packaged_task<std::invoke_result_t<Work&>()>(std::move(work));
  auto future = task.get_future();
  std::thread(std::move(task)).join();
  return future.get();
}

}  // namespace kavri
