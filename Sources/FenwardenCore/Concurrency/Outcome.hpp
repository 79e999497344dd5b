// Outcome<T>: the value or the error of work that finished elsewhere. Errors
// travel as the thrown exception (usually a FenwardenError) so nothing about
// them is lost between threads.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kavri {

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
class Outcome {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

  static Outcome success(Value v) { return Outcome(std::move(v)); }
  static Outcome failure(std::exception_ptr e) { return Outcome(std::move(e)); }
  template <class E>
  static Outcome failure(E error) {
    return Outcome(std::make_exception_ptr(std::move(error)));
  }

  // Runs f and captures what it returns or throws.
  template <class F>
  static Outcome capture(F&& f) {
    try {
      if constexpr (std::is_void_v<T>) {
        std::forward<F>(f)();
        return Outcome(Unit{});
      } else {
        return Outcome(std::forward<F>(f)());
      }
    } catch (...) {
      return Outcome(std::current_exception());
    }
  }

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The value; rethrows the error when there is one.
  Value& value() & {
    if (!ok()) std::rethrow_exception(std::get<1>(state_));
    return std::get<0>(state_);
  }
  Value&& value() && {
    if (!ok()) std::rethrow_exception(std::get<1>(state_));
    return std::get<0>(std::move(state_));
  }
  std::exception_ptr error() const noexcept { return ok() ? nullptr : std::get<1>(state_); }

  // The error as E when it is one, for callers that branch on error cases.
  template <class E>
  std::optional<E> errorAs() const {
    if (ok()) return std::nullopt;
    try {
      std::rethrow_exception(std::get<1>(state_));
    } catch (const E& e) {
      return e;
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  explicit Outcome(Value v) : state_(std::in_place_index<0>, std::move(v)) {}
  explicit Outcome(std::exception_ptr e) : state_(std::in_place_index<1>, std::move(e)) {}
  std::variant<Value, std::exception_ptr> state_;
};

}  // namespace kavri
