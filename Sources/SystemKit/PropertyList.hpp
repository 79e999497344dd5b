// Property lists through libplist: reading the ones the disk tools print or
// keep (XML or binary), and building the ones they print, keep or write into
// a bundle.
//
// Every accessor answers "absent" for a value of another kind than asked, so
// the parsers can follow the rule "a value of the wrong kind counts as
// absent" without a check of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavri {

// A borrowed view of one node; valid while the Plist that owns it lives. A
// view of nothing (a missing key or element) answers absent to everything.
class PlistNode {
 public:
  PlistNode() = default;
  explicit PlistNode(void* node) : node_(node) {}

  bool exists() const { return node_ != nullptr; }
  bool isDict() const;
  bool isArray() const;

  // The value under key when this is a dictionary.
  PlistNode operator[](std::string_view key) const;
  // The elements when this is an array: how many, and one of them.
  std::size_t count() const;
  PlistNode item(std::size_t index) const;
  // This node when it is an array; absent otherwise.
  std::optional<PlistNode> asArray() const;

  std::optional<std::string> string() const;
  // An integer node, or a real node with an integral value.
  std::optional<std::int64_t> integer() const;
  // An integer node only, read as unsigned (the tools' own counts and ids).
  std::optional<std::uint64_t> unsignedInteger() const;
  // Any number node as an integer, a real truncated toward zero; absent for
  // a real that is not finite or lies outside the 64-bit range.
  std::optional<std::int64_t> truncatedNumber() const;
  // As integer(), but only when the value fits the type exactly.
  std::optional<std::int32_t> int32() const;
  std::optional<std::uint32_t> uint32() const;
  // A boolean node, or a number that is exactly 0 or 1.
  std::optional<bool> boolean() const;
  // An array whose every element is a dictionary; anything else is absent.
  std::optional<std::vector<PlistNode>> dictionaries() const;

 private:
  void* node_ = nullptr;
};

// One property list, owned: parsed, or built from dictionaries and arrays.
class Plist {
 public:
  static Plist dict();
  static Plist array();
  // XML or binary; absent when the bytes are no property list of either.
  static std::optional<Plist> parse(std::span<const std::uint8_t> bytes);
  static std::optional<Plist> parse(std::string_view text);

  // Builders: chain on a named Plist or on a temporary alike. Integers are
  // written as the format's (unsigned) integer.
  template <class Value>
  Plist& set(std::string_view key, Value&& value) & {
    setNode(key, makeNode(std::forward<Value>(value)));
    return *this;
  }
  template <class Value>
  Plist&& set(std::string_view key, Value&& value) && {
    setNode(key, makeNode(std::forward<Value>(value)));
    return std::move(*this);
  }
  Plist& append(Plist&& child) & {
    appendNode(child.release());
    return *this;
  }
  Plist&& append(Plist&& child) && {
    appendNode(child.release());
    return std::move(*this);
  }

  PlistNode root() const { return PlistNode(node_.get()); }
  std::string toXml() const;

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit Plist(void* node) : node_(node) {}
  void* release() { return node_.release(); }
  void setNode(std::string_view key, void* child);
  void appendNode(void* child);
  static void* makeNode(std::string_view text);
  static void* makeNode(const std::string& text) { return makeNode(std::string_view(text)); }
  static void* makeNode(const char* text) { return makeNode(std::string_view(text)); }
  static void* makeNode(bool value);
  static void* makeNode(Plist&& child) { return child.release(); }
  template <class Integer>
    requires std::is_integral_v<Integer>
  static void* makeNode(Integer value) {
    return makeUnsigned(static_cast<std::uint64_t>(value));
  }
  static void* makeUnsigned(std::uint64_t value);
  std::unique_ptr<void, Free> node_;
};

}  // namespace kavri
