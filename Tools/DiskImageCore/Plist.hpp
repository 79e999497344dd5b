// A small owning wrapper over libplist: build dictionaries and arrays, write
// them as XML (the form the callers of the disk tools parse), and read values
// of the expected kind back, where a value of another kind counts as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kavri::diskimage {

// A view of one node inside a tree that some Plist owns.
class PlistRef {
 public:
  explicit PlistRef(void* node) : node_(node) {}

  bool isDict() const;
  bool isArray() const;
  std::optional<std::string> asString() const;
  std::optional<std::uint64_t> asInteger() const;
  std::optional<bool> asBool() const;

  // Dictionary members; absent when missing or of another kind.
  std::optional<PlistRef> member(std::string_view key) const;
  std::optional<std::string> stringAt(std::string_view key) const;
  std::optional<std::uint64_t> integerAt(std::string_view key) const;
  std::optional<bool> boolAt(std::string_view key) const;
  std::optional<PlistRef> arrayAt(std::string_view key) const;

  // Array elements.
  std::size_t count() const;
  PlistRef item(std::size_t index) const;

 private:
  void* node_;
};

class Plist {
 public:
  static Plist dict();
  static Plist array();
  // XML or binary; absent when the bytes are not a property list.
  static std::optional<Plist> parse(std::span<const std::uint8_t> bytes);
  static std::optional<Plist> parse(std::string_view text);

  // Builders: chain on a named Plist or on a temporary alike.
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

  PlistRef root() const { return PlistRef(node_.get()); }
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

}  // namespace kavri::diskimage
