// An unbounded, thread-safe stream of events from one producer thread to one
// consumer. The producer never waits for the consumer; the consumer pulls with
// next(), which blocks until an event arrives or the stream ends.
//
// The stream ends when the producer finishes it or the consumer cancels it
// (stops listening); either way the termination handler runs once, outside
// the stream's lock, so it may call back into whoever produced the stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavri {

template <class T>
class EventStream {
 public:
  static std::shared_ptr<EventStream> create() { return std::make_shared<EventStream>(); }

  // Producer side. Events yielded after the end are dropped.
  void yield(T event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_) return;
      buffer_.push_back(std::move(event));
    }
    ready_.notify_all();
  }
  // Ends the stream; the consumer still receives what is buffered.
  void finish() { end(false); }

  // Consumer side: the next event, or none once the stream has ended and its
  // buffer is drained.
  std::optional<T> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return ended_ || !buffer_.empty(); });
    return popLocked();
  }
  // Waits at most `timeout` until next() would not block.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ready_.wait_for(lock, timeout, [this] { return ended_ || !buffer_.empty(); });
  }
  // The next event if one is buffered now; never blocks.
  std::optional<T> tryNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    return popLocked();
  }
  // The consumer stops listening: buffered events are dropped.
  void cancel() { end(true); }

  bool ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

  // Runs once when the stream ends; runs at once if it has ended already.
  void onTermination(std::function<void()> handler) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ended_) {
        termination_ = std::move(handler);
        return;
      }
    }
    if (handler) handler();
  }

 private:
  std::optional<T> popLocked() {
    if (buffer_.empty()) return std::nullopt;
    T event = std::move(buffer_.front());
    buffer_.pop_front();
    return event;
  }

  void end(bool dropBuffered) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dropBuffered) buffer_.clear();
      if (ended_) return;
      ended_ = true;
      handler = std::exchange(termination_, nullptr);
    }
    ready_.notify_all();
    if (handler) handler();
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> buffer_;
  bool ended_ = false;
  std::function<void()> termination_;
};

}  // namespace kavri
