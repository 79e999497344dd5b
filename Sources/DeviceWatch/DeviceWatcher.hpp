// DeviceWatcher: tells when a security key is plugged in or pulled out, and
// whether any is plugged in now.
//
// Insertions of one location that follow each other within the debounce
// interval count once (a key with two matching HID interfaces reports both);
// removals are never debounced and clear the debounce of their location, so a
// key pulled and plugged in again at once gives "removed" then "inserted".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "DeviceWatch/DeviceEvent.hpp"
#include "DeviceWatch/EventStream.hpp"
#include "DeviceWatch/HIDEventSource.hpp"
#include "DeviceWatch/HIDReportDescriptor.hpp"
#include "FenwardenCore/Concurrency/Clock.hpp"

namespace kavri {

class DeviceWatcher : public std::enable_shared_from_this<DeviceWatcher> {
 public:
  using Stream = EventStream<DeviceEvent>;

  static constexpr std::uint32_t fidoUsagePage = HIDReportDescriptor::fidoUsagePage;
  static constexpr std::uint32_t usageU2F = HIDReportDescriptor::usageU2F;

  // Watches the system's hidraw devices.
  static std::shared_ptr<DeviceWatcher> create(double debounceInterval);
  static std::shared_ptr<DeviceWatcher> create(double debounceInterval, std::unique_ptr<HIDEventSource> source,
                                               ClockPtr clock);
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // The stream of insertions and removals. Asking for it starts the watching;
  // keys already plugged in arrive as insertions. Ask once: a second call
  // answers the same stream. The watcher keeps itself alive while it watches;
  // the stream ending (the consumer cancels it) stops the watcher.
  std::shared_ptr<Stream> events();
  // True while some security key is plugged in, also one whose insertion was
  // debounced. Any thread.
  bool isAnyAttached() const;
  // Ends the watching and the stream; a stopped watcher stays stopped. Safe
  // to call more than once, from any thread but the source's own.
  void stop();

 private:
  DeviceWatcher(double debounceInterval, std::unique_ptr<HIDEventSource> source, ClockPtr clock);
  void handle(const HIDEventSource::Change& change);

  const double debounceInterval_;
  const std::unique_ptr<HIDEventSource> source_;
  const ClockPtr clock_;

  mutable std::mutex lock_;
  std::map<std::uint64_t, SteadyTime> lastEmit_;
  std::set<std::uint64_t> attachedIDs_;
  // Each device's description as read at its insertion, by device path.
  std::map<std::string, HIDDeviceInfo> known_;
  std::shared_ptr<Stream> continuation_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace kavri
