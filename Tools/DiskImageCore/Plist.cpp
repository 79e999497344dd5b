/*
 * Wraps libplist trees in two roles: Plist owns a whole tree and frees it, while PlistRef only
 * points at a node inside one. Reading goes through a type check before the library is asked for a
 * value, so a missing node and a node of the wrong kind both come back as absent. Building hands
 * each new child node over to its parent, which from then on frees it. A PlistRef must therefore
 * not outlive the Plist it came from.
 */
#include "DiskImageCore/Plist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "FenwardenCore/Fatal.hpp"

namespace kavri::diskimage {

namespace {
// The header stores nodes as void pointers, which spares its users the libplist header; this is
// the way back to the library's type.
plist_t node(void* raw) { return static_cast<plist_t>(raw); }
}  // namespace

bool PlistRef::isDict() const { return node_ != nullptr && plist_get_node_type(node(node_)) == PLIST_DICT; }
bool PlistRef::isArray() const { return node_ != nullptr && plist_get_node_type(node(node_)) == PLIST_ARRAY; }

std::optional<std::string> PlistRef::asString() const {
  if (node_ == nullptr || plist_get_node_type(node(node_)) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node(node_), &value);
  if (value == nullptr) return std::nullopt;
  std::string out(value);
  std::free(value);  // the library hands out malloc'd copies
  return out;
}

std::optional<std::uint64_t> PlistRef::asInteger() const {
  if (node_ == nullptr || plist_get_node_type(node(node_)) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node(node_), &value);
  return value;
}

std::optional<bool> PlistRef::asBool() const {
  if (node_ == nullptr || plist_get_node_type(node(node_)) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(node(node_), &value);
  return value != 0;
}

// The returned reference borrows the child, which stays owned by the dictionary. Replacing that
// key or freeing the tree leaves the reference dangling.
std::optional<PlistRef> PlistRef::member(std::string_view key) const {
  if (!isDict()) return std::nullopt;
  // A string_view need not end in a zero byte, which the C library needs to find the end of the
  // key.
  const std::string name(key);
  plist_t child = plist_dict_get_item(node(node_), name.c_str());
  if (child == nullptr) return std::nullopt;
  return PlistRef(child);
}

std::optional<std::string> PlistRef::stringAt(std::string_view key) const {
  auto child = member(key);
  return child ? child->asString() : std::nullopt;
}

std::optional<std::uint64_t> PlistRef::integerAt(std::string_view key) const {
  auto child = member(key);
  return child ? child->asInteger() : std::nullopt;
}

std::optional<bool> PlistRef::boolAt(std::string_view key) const {
  auto child = member(key);
  return child ? child->asBool() : std::nullopt;
}

std::optional<PlistRef> PlistRef::arrayAt(std::string_view key) const {
  auto child = member(key);
  if (!child || !child->isArray()) return std::nullopt;
  return child;
}

// Anything but an array counts as empty, so a loop up to count() simply does not run for it.
std::size_t PlistRef::count() const { return isArray() ? plist_array_get_size(node(node_)) : 0; }

PlistRef PlistRef::item(std::size_t index) const {
  // An index past the end gives a null reference, not an exception. Its accessors all report
  // absent and its count is 0, so callers can query it without a check of their own. This test
  // also keeps the index within the array before it is narrowed to 32 bits.
  if (index >= count()) return PlistRef(nullptr);
  return PlistRef(plist_array_get_item(node(node_), static_cast<std::uint32_t>(index)));
}

void Plist::Free::operator()(void* raw) const {
  if (raw != nullptr) plist_free(node(raw));
}

Plist Plist::dict() { return Plist(plist_new_dict()); }
Plist Plist::array() { return Plist(plist_new_array()); }

std::optional<Plist> Plist::parse(std::span<const std::uint8_t> bytes) {
  // The library takes the length as 32 bits; without this limit, an input of 4 GiB plus 10 bytes
  // would be parsed as its first 10 bytes.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t parsed = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
  if (parsed == nullptr) return std::nullopt;
  return Plist(parsed);
}

std::optional<Plist> Plist::parse(std::string_view text) {
  return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The dictionary takes ownership of child, so the caller must have released it first; otherwise it
// would be freed twice. Setting a key again replaces and frees the earlier value.
void Plist::setNode(std::string_view key, void* child) {
  const std::string name(key);
  plist_dict_set_item(node(node_.get()), name.c_str(), node(child));
}

void Plist::appendNode(void* child) { plist_array_append_item(node(node_.get()), node(child)); }

void* Plist::makeNode(std::string_view text) { return plist_new_string(std::string(text).c_str()); }
void* Plist::makeNode(bool value) { return plist_new_bool(value ? 1 : 0); }
void* Plist::makeUnsigned(std::uint64_t value) { return plist_new_uint(value); }

std::string Plist::toXml() const {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node(node_.get()), &xml, &length);
  // A null result ends in fatalError, so callers have no failure to handle.
  if (xml == nullptr) fatalError("Plist: serialisation failed");
  std::string out(xml, length);
  // The buffer belongs to the library and goes back through its own free function, after the text
  // has been copied.
  plist_to_xml_free(xml);
  return out;
}

}  // namespace kavri::diskimage
