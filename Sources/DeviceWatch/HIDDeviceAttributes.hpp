// Turning what sysfs says about a key's USB device into an HIDDeviceInfo.
// Pure, so the fall-backs are tested with tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DeviceWatch/HIDDeviceInfo.hpp"

namespace kavri {

struct HIDDeviceAttributes {
  std::optional<std::string> product;    // sysattr "product"
  std::optional<std::string> idVendor;   // sysattr "idVendor", four hex digits
  std::optional<std::string> idProduct;  // sysattr "idProduct", four hex digits
  // The devpath of the USB device (or, for a key on another bus, of its HID
  // device): where it is plugged in, which survives re-plugging the same key
  // into the same port.
  std::optional<std::string> locationPath;

  HIDDeviceInfo info() const;
};

// A 64-bit FNV-1a hash of a device path; 0 for an empty path.
std::uint64_t locationIDFromPath(std::string_view path);

}  // namespace kavri
