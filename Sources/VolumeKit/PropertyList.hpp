// Reading the property lists the disk tools print (XML or binary) through
// libplist, and writing the one the wrapper bundles need.
//
// Every accessor answers "absent" for a value of another kind than asked, so
// the parsers can follow the rule "a value of the wrong kind counts as
// absent" without a check of their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kavri {

// A borrowed view of one node; valid while its document lives. A view of
// nothing (a missing key) answers absent to everything.
class PlistNode {
 public:
  PlistNode() = default;
  explicit PlistNode(void* node) : node_(node) {}

  bool exists() const { return node_ != nullptr; }
  bool isDict() const;

  // The value under key when this is a dictionary.
  PlistNode operator[](const char* key) const;

  std::optional<std::string> string() const;
  // An integer node, or a real node with an integral value.
  std::optional<std::int64_t> integer() const;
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

class PlistDocument {
 public:
  // Absent when the bytes are no property list of either format.
  static std::optional<PlistDocument> parse(std::span<const std::uint8_t> bytes);
  PlistNode root() const { return PlistNode(root_.get()); }

 private:
  struct Free {
    void operator()(void* node) const;
  };
  std::shared_ptr<void> root_;
};

// A flat dictionary of strings and integers, serialised as an XML property
// list, keys in the given order.
using PlistScalar = std::variant<std::string, std::int64_t>;
std::string xmlPropertyList(const std::vector<std::pair<std::string, PlistScalar>>& entries);

}  // namespace kavri
