// JSONValue: any JSON value, kept with its exact kind, so that keys of a drive
// header that this version does not know survive a read and a write unchanged.
// Integers and floating-point numbers are distinct kinds: 1 and 1.0 differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kavri {

class JSONValue {
 public:
  // Keys sort by their UTF-8 bytes, which is also the order the writer uses.
  using Object = std::map<std::string, JSONValue>;
  using Array = std::vector<JSONValue>;

  // The order of the cases matches the alternatives of the storage below.
  enum class Kind { string, number, integer, boolean, object, array, null };

  JSONValue() : value_(nullptr) {}  // null

  static JSONValue string(std::string text) { return JSONValue(std::in_place_index<0>, std::move(text)); }
  static JSONValue number(double value) { return JSONValue(std::in_place_index<1>, value); }
  static JSONValue integer(std::int64_t value) { return JSONValue(std::in_place_index<2>, value); }
  static JSONValue boolean(bool value) { return JSONValue(std::in_place_index<3>, value); }
  static JSONValue object(Object members) { return JSONValue(std::in_place_index<4>, std::move(members)); }
  static JSONValue array(Array elements) { return JSONValue(std::in_place_index<5>, std::move(elements)); }
  static JSONValue null() { return JSONValue(); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool is(Kind k) const noexcept { return kind() == k; }

  // Each accessor answers nullptr when the value is of another kind.
  const std::string* asString() const noexcept { return std::get_if<0>(&value_); }
  const double* asNumber() const noexcept { return std::get_if<1>(&value_); }
  const std::int64_t* asInteger() const noexcept { return std::get_if<2>(&value_); }
  const bool* asBool() const noexcept { return std::get_if<3>(&value_); }
  const Object* asObject() const noexcept { return std::get_if<4>(&value_); }
  const Array* asArray() const noexcept { return std::get_if<5>(&value_); }
  std::string* asString() noexcept { return std::get_if<0>(&value_); }
  Object* asObject() noexcept { return std::get_if<4>(&value_); }
  Array* asArray() noexcept { return std::get_if<5>(&value_); }

  // Same kind and equal payload; a NaN number equals nothing, itself included.
  friend bool operator==(const JSONValue& a, const JSONValue& b) { return a.value_ == b.value_; }

 private:
  using Storage = std::variant<std::string, double, std::int64_t, bool, Object, Array, std::nullptr_t>;
  template <std::size_t I, class Payload>
  JSONValue(std::in_place_index_t<I> index, Payload&& payload) : value_(index, std::forward<Payload>(payload)) {}
  Storage value_;
};

}  // namespace kavri
