// The seam between the security-key watcher and the platform's HID devices.
// The production source is libudev's hidraw monitor; tests plug in a source of
// their own that inserts and removes devices on request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "DeviceWatch/HIDDeviceInfo.hpp"

namespace kavri {

class HIDEventSource {
 public:
  struct Change {
    enum class Kind { inserted, removed };
    Kind kind;
    // Names one device node from its insertion to its removal.
    std::string devicePath;
    // Read when the device is inserted; empty for a removal, because by then
    // the device's parents and its report descriptor are gone.
    HIDDeviceInfo info;
  };
  using Sink = std::function<void(const Change&)>;

  virtual ~HIDEventSource() = default;

  // Starts watching on a thread of the source's own: first every security key
  // that is plugged in now, as insertions, then every change, in order. Only
  // security keys are reported inserted; a removal may name any device. Called
  // once.
  virtual void start(Sink sink) = 0;
  // Stops watching. Once it returns the sink is not called again and has been
  // released. Safe to call more than once, also before start.
  virtual void stop() = 0;
};

// The hidraw devices of the system, through libudev.
std::unique_ptr<HIDEventSource> makeUdevHIDEventSource();

}  // namespace kavri
