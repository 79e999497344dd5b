/*
 * Wraps libplist's C tree in two kinds of handle: an owner that parses or builds a property list,
 * and borrowed views that read it. A reader parses bytes into an owner, takes its root view and
 * walks down by key or index; a miss gives an empty view, so lookups chain without checks between
 * them. The typed readers look at the node's kind first, and the narrower number readers go
 * through integer(). Building runs the other way: values become new nodes, which are handed to a
 * parent container and finally written out as XML.
 */
#include "SystemKit/PropertyList.hpp"

#include <plist/plist.h>

#include <cmath>
#include <limits>

#include "FenwardenCore/Fatal.hpp"

namespace kavri {

namespace {
plist_t raw(void* node) { return static_cast<plist_t>(node); }
}  // namespace

bool PlistNode::isDict() const { return node_ != nullptr && plist_get_node_type(raw(node_)) == PLIST_DICT; }
bool PlistNode::isArray() const { return node_ != nullptr && plist_get_node_type(raw(node_)) == PLIST_ARRAY; }

PlistNode PlistNode::operator[](std::string_view key) const {
  if (!isDict()) return PlistNode();
  // libplist wants a NUL-terminated key, which a string_view does not promise, hence the copy.
  const std::string name(key);
  return PlistNode(plist_dict_get_item(raw(node_), name.c_str()));
}

std::size_t PlistNode::count() const { return isArray() ? plist_array_get_size(raw(node_)) : 0; }

PlistNode PlistNode::item(std::size_t index) const {
  // count() is 0 for anything but an array, so this one test also covers a wrong kind or an empty
  // view.
  if (index >= count()) return PlistNode();
  return PlistNode(plist_array_get_item(raw(node_), static_cast<std::uint32_t>(index)));
}

std::optional<PlistNode> PlistNode::asArray() const {
  if (!isArray()) return std::nullopt;
  return *this;
}

std::optional<std::string> PlistNode::string() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(raw(node_), &length);
  if (text == nullptr) return std::string();
  // Copied by length, so the result stays valid after the owning list is freed.
  return std::string(text, length);
}

std::optional<std::int64_t> PlistNode::integer() const {
  if (node_ == nullptr) return std::nullopt;
  switch (plist_get_node_type(raw(node_))) {
    case PLIST_UINT: {
      // libplist keeps a negative integer in its two's complement form.
      std::uint64_t value = 0;
      plist_get_uint_val(raw(node_), &value);
      // The cast restores the sign: 0xFFFFFFFFFFFFFFFF comes back as -1, while unsignedInteger()
      // reads the same node as 18446744073709551615.
      return static_cast<std::int64_t>(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(raw(node_), &value);
      // 3.0 gives 3 and 3.5 is absent. The limits lie just inside the 64-bit range (2^63 is about
      // 9.223e18), because casting a double outside it is undefined behaviour.
      if (!std::isfinite(value) || value != std::trunc(value) || value < -9.2e18 || value > 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> PlistNode::unsignedInteger() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(raw(node_), &value);
  return value;
}

std::optional<std::int64_t> PlistNode::truncatedNumber() const {
  // Integer nodes, other kinds and an empty view all take integer()'s answer; only a real is
  // handled below, where -2.7 becomes -2.
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_REAL) return integer();
  double value = 0;
  plist_get_real_val(raw(node_), &value);
  if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(value));
}

std::optional<std::int32_t> PlistNode::int32() const {
  const auto value = integer();
  if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::uint32_t> PlistNode::uint32() const {
  const auto value = integer();
  // 4294967295 passes and 4294967296 is absent. An integer node with its top bit set arrives from
  // integer() as negative, so it is absent too.
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<bool> PlistNode::boolean() const {
  if (node_ != nullptr && plist_get_node_type(raw(node_)) == PLIST_BOOLEAN) {
    std::uint8_t value = 0;
    plist_get_bool_val(raw(node_), &value);
    return value != 0;
  }
  const auto value = integer();
  // An absent value compares unequal to both numbers and falls through to absent. A real 1.0
  // counts as true, since integer() accepts it.
  if (value == 0) return false;
  if (value == 1) return true;
  return std::nullopt;
}

std::optional<std::vector<PlistNode>> PlistNode::dictionaries() const {
  if (!isArray()) return std::nullopt;
  std::vector<PlistNode> items;
  const std::size_t total = count();
  items.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    const PlistNode element = item(i);
    // One element of another kind makes the whole array absent rather than being skipped; an empty
    // array gives an empty vector, not absent.
    if (!element.isDict()) return std::nullopt;
    items.push_back(element);
  }
  return items;
}

void Plist::Free::operator()(void* node) const {
  // Frees the whole tree below the node, so views into it must not be used afterwards.
  if (node != nullptr) plist_free(raw(node));
}

Plist Plist::dict() { return Plist(plist_new_dict()); }
Plist Plist::array() { return Plist(plist_new_array()); }

std::optional<Plist> Plist::parse(std::span<const std::uint8_t> bytes) {
  // libplist takes a 32-bit length; without the upper bound the cast below would cut a longer size
  // short.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t parsed = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
  if (parsed == nullptr) return std::nullopt;
  return Plist(parsed);
}

std::optional<Plist> Plist::parse(std::string_view text) {
  return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Plist::setNode(std::string_view key, void* child) {
  const std::string name(key);
  // The dictionary takes ownership of the child, which is why a nested Plist is released, not
  // copied, before it gets here: otherwise both would free it.
  plist_dict_set_item(raw(node_.get()), name.c_str(), raw(child));
}

void Plist::appendNode(void* child) { plist_array_append_item(raw(node_.get()), raw(child)); }

void* Plist::makeNode(std::string_view text) { return plist_new_string(std::string(text).c_str()); }
void* Plist::makeNode(bool value) { return plist_new_bool(value ? 1 : 0); }
void* Plist::makeUnsigned(std::uint64_t value) { return plist_new_uint(value); }

std::string Plist::toXml() const {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(raw(node_.get()), &xml, &length);
  if (xml == nullptr) fatalError("Plist: serialisation failed");
  // The buffer belongs to libplist, so the text is copied out before the buffer goes back through
  // the library's own free function.
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

}  // namespace kavri
