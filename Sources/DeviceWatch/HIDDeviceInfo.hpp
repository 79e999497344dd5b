// One security key as the watcher saw it when it was plugged in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kavri {

struct HIDDeviceInfo {
  // The USB product string, or this text when the device has none.
  static constexpr const char* defaultName = "FIDO Key";

  std::string name = defaultName;
  std::int64_t vendorID = 0;
  std::int64_t productID = 0;
  // Where the key is plugged in (a stable number derived from its USB device
  // path), not which key it is: the watcher tracks devices under this number,
  // so two HID interfaces of one key count as one device.
  std::uint64_t registryID = 0;

  bool operator==(const HIDDeviceInfo&) const = default;
};

}  // namespace kavri

template <>
struct std::hash<kavri::HIDDeviceInfo> {
  std::size_t operator()(const kavri::HIDDeviceInfo& d) const noexcept {
    std::size_t h = std::hash<std::string>{}(d.name);
    auto mix = [&h](std::uint64_t v) {
      h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    mix(static_cast<std::uint64_t>(d.vendorID));
    mix(static_cast<std::uint64_t>(d.productID));
    mix(d.registryID);
    return h;
  }
};
