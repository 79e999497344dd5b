/*
 * Reads property lists through libplist into typed, optional answers, and writes a flat dictionary
 * out as XML. A parsed document owns the whole tree through a shared pointer, while nodes are bare
 * pointers into it, so the tree must outlive each node taken from it. A missing key or a wrong
 * type yields an empty node or no value, never an exception.
 */
#include "VolumeKit/PropertyList.hpp"

#include <plist/plist.h>

#include <cmath>
#include <limits>

namespace kavri {

namespace {
plist_t raw(void* node) { return static_cast<plist_t>(node); }
}  // namespace

void PlistDocument::Free::operator()(void* node) const { plist_free(raw(node)); }

std::optional<PlistDocument> PlistDocument::parse(std::span<const std::uint8_t> bytes) {
  // libplist takes a 32-bit length, so a larger input would be cut short by the cast.
  if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
  // The root staying null is the sign of a failed parse.
  if (root == nullptr) return std::nullopt;
  PlistDocument doc;
  doc.root_ = std::shared_ptr<void>(root, Free{});
  return doc;
}

bool PlistNode::isDict() const { return node_ != nullptr && plist_get_node_type(raw(node_)) == PLIST_DICT; }

// A missing key gives an empty node, which answers every further lookup and reader with nothing,
// so lookups can be chained without checks between them.
PlistNode PlistNode::operator[](const char* key) const {
  if (!isDict()) return PlistNode();
  return PlistNode(plist_dict_get_item(raw(node_), key));
}

std::optional<std::string> PlistNode::string() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(raw(node_), &length);
  if (text == nullptr) return std::string();
  return std::string(text, length);
}

std::optional<std::int64_t> PlistNode::integer() const {
  if (node_ == nullptr) return std::nullopt;
  switch (plist_get_node_type(raw(node_))) {
    case PLIST_UINT: {
      // libplist keeps a negative integer in its two's complement form.
      std::uint64_t value = 0;
      plist_get_uint_val(raw(node_), &value);
      return static_cast<std::int64_t>(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(raw(node_), &value);
      // Only whole numbers pass: 3.0 reads as 3, 3.5 as nothing. The bounds lie just inside the
      // 64-bit range (about 9.22e18), since casting a double beyond it is undefined.
      if (!std::isfinite(value) || value != std::trunc(value) || value < -9.2e18 || value > 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
    default:
      return std::nullopt;
  }
}

// Unlike integer(), drops the fraction of a real, towards zero: 3.7 gives 3 and -3.7 gives -3.
std::optional<std::int64_t> PlistNode::truncatedNumber() const {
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
  // Checked before narrowing, so -1 or 4294967296 is refused instead of wrapping round.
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
  // An empty optional equals neither 0 nor 1, so a node that is no number falls through to no
  // answer, as 2 does.
  if (value == 0) return false;
  if (value == 1) return true;
  return std::nullopt;
}

std::optional<std::vector<PlistNode>> PlistNode::dictionaries() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_ARRAY) return std::nullopt;
  std::vector<PlistNode> items;
  const std::uint32_t count = plist_array_get_size(raw(node_));
  items.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    PlistNode item(plist_array_get_item(raw(node_), i));
    // One element of another type refuses the whole array; an empty array is still a valid, empty
    // list.
    if (!item.isDict()) return std::nullopt;
    items.push_back(item);
  }
  return items;
}

std::string xmlPropertyList(const std::vector<std::pair<std::string, PlistScalar>>& entries) {
  const std::shared_ptr<void> dict(plist_new_dict(), [](void* node) { plist_free(raw(node)); });
  for (const auto& [key, value] : entries) {
    plist_t node = std::holds_alternative<std::string>(value)
                       ? plist_new_string(std::get<std::string>(value).c_str())
                       : plist_new_uint(static_cast<std::uint64_t>(std::get<std::int64_t>(value)));
    // The dictionary takes over the node, which is therefore not freed here; a repeated key
    // replaces the earlier value.
    plist_dict_set_item(raw(dict.get()), key.c_str(), node);
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(raw(dict.get()), &xml, &length);
  // Copied before libplist's buffer is released; a failed conversion gives empty text.
  std::string text(xml != nullptr ? xml : "", xml != nullptr ? length : 0);
  plist_to_xml_free(xml);
  return text;
}

}  // namespace kavri
