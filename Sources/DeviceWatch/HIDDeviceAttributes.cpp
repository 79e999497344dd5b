#include "DeviceWatch/HIDDeviceAttributes.hpp"

#include <charconv>

namespace kavri {

namespace {

// A sysfs id such as "1050": hexadecimal, at most 8 digits, whitespace around
// it ignored. Anything else reads as 0, as a missing id does.
std::int64_t hexID(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty() || s.size() > 8) return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

}  // namespace

std::uint64_t locationIDFromPath(std::string_view path) {
  if (path.empty()) return 0;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

HIDDeviceInfo HIDDeviceAttributes::info() const {
  HIDDeviceInfo d;
  if (product && !product->empty()) d.name = *product;
  d.vendorID = hexID(idVendor);
  d.productID = hexID(idProduct);
  d.registryID = locationPath ? locationIDFromPath(*locationPath) : 0;
  return d;
}

}  // namespace kavri
