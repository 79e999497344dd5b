// A published value: the registry's drive list, a drive's state, the update
// phase. Subscribing replays the current value at once, and each later set()
// stores first and then tells every subscriber, so an observer always reads
// the value it was told about. A set() from inside an observer starts a newer
// announcement and ends the older one: the observers still to be told hear
// only the newer value, never the older one after it.
//
// Not thread-safe by design: an Observable belongs to one executor (the
// application's main thread), and both set() and subscribe() run there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kavri {

// Keeps a subscription alive; dropping it (or calling reset()) unsubscribes.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<void> handle) : handle_(std::move(handle)) {}
  void reset() { handle_.reset(); }
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

 private:
  std::shared_ptr<void> handle_;
};

template <class T>
class Observable {
 public:
  using Observer = std::function<void(const T&)>;

  Observable() = default;
  explicit Observable(T initial) : value_(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& get() const noexcept { return value_; }

  void set(T value) {
    value_ = std::move(value);
    announce();
  }

  // Re-announces the current value after it was changed in place.
  template <class Change>
  void modify(Change&& change) {
    change(value_);
    announce();
  }

  [[nodiscard]] Subscription subscribe(Observer observer) {
    auto entry = std::make_shared<Observer>(std::move(observer));
    observers_.push_back(entry);
    (*entry)(value_);
    return Subscription(entry);
  }

 private:
  void announce() {
    // Observers may subscribe or unsubscribe while being told: walk a
    // snapshot, and skip any that was dropped before its turn came.
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    const auto snapshot = observers_;
    const T value = value_;
    const auto generation = ++generation_;
    for (const auto& weak : snapshot) {
      if (generation != generation_) return;
      if (auto observer = weak.lock()) (*observer)(value);
    }
  }

  T value_{};
  std::uint64_t generation_ = 0;
  std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace kavri
