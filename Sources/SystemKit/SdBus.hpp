// Small owners for sd-bus objects, shared by the watchers that talk D-Bus
// (idle time, sleep, the screen lock) and by the disk tools' udisks client.
// Every call made through them is bounded by a time-out: a bus that does not
// answer must never hang a watcher.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <string>

#include "SystemKit/PollWait.hpp"

namespace kavri::SdBus {

struct BusRelease {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageRelease {
  void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
struct SlotRelease {
  void operator()(sd_bus_slot* s) const noexcept { sd_bus_slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusRelease>;
using Message = std::unique_ptr<sd_bus_message, MessageRelease>;
using Slot = std::unique_ptr<sd_bus_slot, SlotRelease>;

// An sd_bus_error that frees itself.
struct Error {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&error); }
  sd_bus_error* operator&() noexcept { return &error; }  // NOLINT: reads like the C API
};

// How long one method call may take before it counts as unanswered.
inline constexpr std::chrono::milliseconds callTimeout{2000};

// The system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and the user's session
// bus (DBUS_SESSION_BUS_ADDRESS); null when they cannot be reached.
Bus openSystem();
Bus openSession();
// A bus at an explicit address (a private bus in tests, say).
Bus openAddress(const std::string& address);

// What a poll loop that serves `bus` waits for next, and the work to do when
// it is ready: everything sd-bus has queued.
PollWait nextWait(sd_bus* bus);
void processAll(sd_bus* bus);

}  // namespace kavri::SdBus
