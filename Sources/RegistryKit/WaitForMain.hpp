// A worker thread's question to the main executor, waited for on the worker.
// Used where a blocking caller (a key's PIN source, the key watcher's thread)
// needs the main thread's answer before it goes on.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

// Posts `work` to `main` and blocks until it calls its reply (from any
// thread, once). Answers `fallback` when `main` is gone or drops the task
// unrun, so the caller can never hang on an executor that has shut down.
// Never call it from `main` itself.
template <class T>
T waitForMain(const WeakExecutor& main, T fallback, std::function<void(std::function<void(T)> reply)> work) {
  struct Reply {
    std::promise<T> promise;
    std::once_flag sent;
    T fallback;
    void send(T value) {
      std::call_once(sent, [&] { promise.set_value(std::move(value)); });
    }
    ~Reply() { send(std::move(fallback)); }
  };
  auto reply = std::make_shared<Reply>();
  reply->fallback = fallback;
  auto answer = reply->promise.get_future();
  const bool posted = postIfAlive(main, [reply, work = std::move(work)]() mutable {
    work([reply](T value) { reply->send(std::move(value)); });
  });
  if (!posted) return fallback;
  reply.reset();
  return answer.get();
}

}  // namespace kavri
