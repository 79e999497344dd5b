// A thin owner around libcbor for the software authenticator: build CTAP maps
// and read the requests libfido2 sends.
#pragma once

#include <cbor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FidoKit/SoftKey/SoftKeyCrypto.hpp"

namespace softkey::cbor {

// One owned reference to a libcbor item.
class Item {
 public:
  Item() = default;
  explicit Item(cbor_item_t* raw) : raw_(raw) {}
  Item(Item&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Item& operator=(Item&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() { reset(); }

  cbor_item_t* get() const noexcept { return raw_; }
  explicit operator bool() const noexcept { return raw_ != nullptr; }

 private:
  void reset() noexcept {
    if (raw_) cbor_decref(&raw_);
  }
  cbor_item_t* raw_ = nullptr;
};

Item integer(std::int64_t value);
Item bytes(ByteView value);
Item text(std::string_view value);
Item boolean(bool value);
Item array(std::vector<Item> items);

// Pairs are written in the order given (callers give CTAP's canonical order).
class MapBuilder {
 public:
  MapBuilder& add(Item key, Item value);
  MapBuilder& add(std::int64_t key, Item value) { return add(integer(key), std::move(value)); }
  MapBuilder& add(std::string_view key, Item value) { return add(text(key), std::move(value)); }
  Item build();

 private:
  std::vector<std::pair<Item, Item>> pairs_;
};

Bytes encode(const Item& item);
// nullopt when the bytes are not one complete CBOR item.
std::optional<Item> decode(ByteView data);

// Readers; nullopt (or null) when the item is absent or of another kind.
const cbor_item_t* find(const cbor_item_t* map, std::int64_t key);
const cbor_item_t* find(const cbor_item_t* map, std::string_view key);
std::optional<std::int64_t> asInteger(const cbor_item_t* item);
std::optional<Bytes> asBytes(const cbor_item_t* item);
std::optional<std::string> asText(const cbor_item_t* item);
std::optional<bool> asBool(const cbor_item_t* item);
std::vector<const cbor_item_t*> asArray(const cbor_item_t* item);

// A COSE P-256 public key map (kty EC2, crv P-256) with the given algorithm.
Item coseKey(const EcKey& key, std::int64_t algorithm);
// The public key of a COSE map; nullopt when it is not a usable P-256 point.
std::optional<EcKey> coseKeyFrom(const cbor_item_t* map);

}  // namespace softkey::cbor
