/*
 * Builds, encodes and reads the CBOR that the simulated key exchanges, on top of libcbor. Builders
 * return owning Items and throw when libcbor fails. Readers accept null and answer a missing or
 * wrongly typed value with an empty result, so a lookup and a conversion can be chained without a
 * check in between. Pointers from find and asArray are borrowed and must not outlive the item they
 * came from.
 */
#include "FidoKit/SoftKey/SoftKeyCbor.hpp"

#include <cstdlib>
#include <stdexcept>

namespace softkey::cbor {

namespace {
// Takes ownership of a fresh libcbor reference and turns a failed allocation into an exception.
Item checked(cbor_item_t* raw) {
  if (raw == nullptr) throw std::runtime_error("soft key: out of memory building CBOR");
  return Item(raw);
}
}  // namespace

// Integers in their shortest form, as CTAP's canonical CBOR wants (libfido2
// refuses map keys of any other width).
Item integer(std::int64_t value) {
  const bool negative = value < 0;
  // CBOR stores a negative n as -1 - n, so -25 becomes 24. This form cannot overflow even for the
  // smallest int64, where plain negation would.
  const std::uint64_t magnitude = negative ? static_cast<std::uint64_t>(-1 - value) : static_cast<std::uint64_t>(value);
  // Also covers 0 to 23, which libcbor writes within the initial byte. A value of 300 falls
  // through to the 16-bit form.
  if (magnitude <= 0xFF) {
    const auto v = static_cast<std::uint8_t>(magnitude);
    return checked(negative ? cbor_build_negint8(v) : cbor_build_uint8(v));
  }
  if (magnitude <= 0xFFFF) {
    const auto v = static_cast<std::uint16_t>(magnitude);
    return checked(negative ? cbor_build_negint16(v) : cbor_build_uint16(v));
  }
  if (magnitude <= 0xFFFFFFFF) {
    const auto v = static_cast<std::uint32_t>(magnitude);
    return checked(negative ? cbor_build_negint32(v) : cbor_build_uint32(v));
  }
  return checked(negative ? cbor_build_negint64(magnitude) : cbor_build_uint64(magnitude));
}

Item bytes(ByteView value) { return checked(cbor_build_bytestring(value.data(), value.size())); }
Item text(std::string_view value) { return checked(cbor_build_stringn(value.data(), value.size())); }
Item boolean(bool value) { return checked(cbor_build_bool(value)); }

Item array(std::vector<Item> items) {
  Item out = checked(cbor_new_definite_array(items.size()));
  for (auto& item : items) {
    cbor_item_t* raw = item.get();
    // The push takes its own reference, so the vector's Items can be released on return.
    if (!cbor_array_push(out.get(), raw)) throw std::runtime_error("soft key: CBOR array");
  }
  return out;
}

MapBuilder& MapBuilder::add(Item key, Item value) {
  // Pairs are encoded in the order added, with no sorting or duplicate check; callers must add
  // keys in canonical order.
  pairs_.emplace_back(std::move(key), std::move(value));
  return *this;
}

Item MapBuilder::build() {
  Item out = checked(cbor_new_definite_map(pairs_.size()));
  for (auto& [key, value] : pairs_) {
    // cbor_map_add takes its own references; ours are dropped with pairs_.
    if (!cbor_map_add(out.get(), cbor_pair{key.get(), value.get()})) throw std::runtime_error("soft key: CBOR map");
  }
  // Leaves the builder empty, so a further build does not repeat these pairs.
  pairs_.clear();
  return out;
}

Bytes encode(const Item& item) {
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  // libcbor allocates the buffer and leaves it to the caller to free; length 0 signals failure.
  const std::size_t length = cbor_serialize_alloc(item.get(), &buffer, &capacity);
  if (length == 0) throw std::runtime_error("soft key: CBOR encoding");
  Bytes out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

std::optional<Item> decode(ByteView data) {
  cbor_load_result result{};
  cbor_item_t* raw = cbor_load(data.data(), data.size(), &result);
  if (raw == nullptr) return std::nullopt;
  // Owned before the checks, so a rejected item is released too.
  Item item(raw);
  // Trailing bytes after the first item make the whole input invalid.
  if (result.error.code != CBOR_ERR_NONE || result.read != data.size()) return std::nullopt;
  return item;
}

namespace {
template <class Key>
const cbor_item_t* findKey(const cbor_item_t* map, const Key& key, std::optional<Key> (*read)(const cbor_item_t*)) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    // A key of another type reads as empty and never equals `key`, so mixed maps are fine. The
    // first of duplicate keys wins.
    if (read(pairs[i].key) == key) return pairs[i].value;
  }
  return nullptr;
}
}  // namespace

const cbor_item_t* find(const cbor_item_t* map, std::int64_t key) { return findKey(map, key, asInteger); }

const cbor_item_t* find(const cbor_item_t* map, std::string_view key) {
  // Copied into a string because Key must be the type asText returns.
  return findKey(map, std::string(key), asText);
}

std::optional<std::int64_t> asInteger(const cbor_item_t* item) {
  if (item == nullptr) return std::nullopt;
  if (cbor_isa_uint(item)) return static_cast<std::int64_t>(cbor_get_int(item));
  // Reverses the stored form: 24 reads back as -25.
  if (cbor_isa_negint(item)) return -1 - static_cast<std::int64_t>(cbor_get_int(item));
  return std::nullopt;
}

std::optional<Bytes> asBytes(const cbor_item_t* item) {
  // Indefinite strings are refused, as their handle refers to chunks instead of contiguous bytes.
  // An empty definite string gives empty Bytes, not nullopt.
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  const unsigned char* data = cbor_bytestring_handle(item);
  return Bytes(data, data + cbor_bytestring_length(item));
}

std::optional<std::string> asText(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

std::optional<bool> asBool(const cbor_item_t* item) {
  if (item == nullptr || !cbor_is_bool(item)) return std::nullopt;
  return cbor_get_bool(item);
}

std::vector<const cbor_item_t*> asArray(const cbor_item_t* item) {
  // Anything but an array gives the same empty vector as an empty array.
  std::vector<const cbor_item_t*> out;
  if (item == nullptr || !cbor_isa_array(item)) return out;
  cbor_item_t** handle = cbor_array_handle(item);
  for (std::size_t i = 0; i < cbor_array_size(item); ++i) out.push_back(handle[i]);
  return out;
}

Item coseKey(const EcKey& key, std::int64_t algorithm) {
  // Added in canonical order: 1, 3, then -1, -2, -3. It carries just the public coordinates.
  return MapBuilder()
      .add(1, integer(2))           // kty: EC2
      .add(3, integer(algorithm))   // alg
      .add(-1, integer(1))          // crv: P-256
      .add(-2, bytes(key.x()))
      .add(-3, bytes(key.y()))
      .build();
}

std::optional<EcKey> coseKeyFrom(const cbor_item_t* map) {
  // A missing field compares unequal and is refused like a wrong one. The alg entry is not
  // examined.
  if (asInteger(find(map, 1)) != 2 || asInteger(find(map, -1)) != 1) return std::nullopt;
  const auto x = asBytes(find(map, -2));
  const auto y = asBytes(find(map, -3));
  if (!x || !y) return std::nullopt;
  return EcKey::fromPublic(*x, *y);
}

}  // namespace softkey::cbor
