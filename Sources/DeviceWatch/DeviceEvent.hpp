// A security key plugged in or pulled out.
#pragma once

#include <string>
#include <variant>

#include "DeviceWatch/HIDDeviceInfo.hpp"

namespace kavri {

struct DeviceEvent {
  struct Inserted {
    HIDDeviceInfo device;
    bool operator==(const Inserted&) const = default;
  };
  struct Removed {
    HIDDeviceInfo device;
    bool operator==(const Removed&) const = default;
  };
  using Case = std::variant<Inserted, Removed>;

  Case value;

  DeviceEvent(Inserted e) : value(std::move(e)) {}  // NOLINT: a case is an event
  DeviceEvent(Removed e) : value(std::move(e)) {}   // NOLINT
  static DeviceEvent inserted(HIDDeviceInfo d) { return Inserted{std::move(d)}; }
  static DeviceEvent removed(HIDDeviceInfo d) { return Removed{std::move(d)}; }

  bool isInserted() const noexcept { return std::holds_alternative<Inserted>(value); }
  const HIDDeviceInfo& device() const noexcept {
    return std::visit([](const auto& c) -> const HIDDeviceInfo& { return c.device; }, value);
  }
  // "inserted(name)" / "removed(name)", for logs and test output.
  std::string description() const;

  bool operator==(const DeviceEvent&) const = default;
};

}  // namespace kavri
