// The lifecycle values (state, event, notice, effect) are each one case of a
// closed set, held in a std::variant named `value`. This gives them the same
// two questions: is it this case, and if so, its payload.
#pragma once

#include <variant>

namespace kavri {

template <class Derived>
struct CaseValue {
  template <class C>
  bool is() const noexcept {
    return std::holds_alternative<C>(self().value);
  }
  template <class C>
  const C* as() const noexcept {
    return std::get_if<C>(&self().value);
  }
  bool operator==(const CaseValue&) const = default;

 private:
  const Derived& self() const noexcept { return static_cast<const Derived&>(*this); }
};

// Visits a variant with one lambda per case.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kavri
