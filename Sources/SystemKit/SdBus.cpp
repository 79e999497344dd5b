/*
 * Opens sd-bus connections with a bounded method-call time and connects them to a poll loop:
 * nextWait says what to poll for and how long, processAll then does the queued work.
 */
#include "SystemKit/SdBus.hpp"

#include <poll.h>
#include <time.h>

#include <cstdint>

namespace kavri::SdBus {

namespace {

Bus bounded(Bus bus) {
  if (bus) {
    // sd-bus counts in microseconds, so 2000 ms is passed as 2000000.
    sd_bus_set_method_call_timeout(
        bus.get(),
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(callTimeout).count()));
  }
  return bus;
}

template <class Open>
Bus openWith(Open open) {
  sd_bus* raw = nullptr;
  if (open(&raw) < 0 || !raw) return nullptr;
  return bounded(Bus(raw));
}

// sd-bus's deadlines are absolute CLOCK_MONOTONIC microseconds.
std::optional<std::chrono::milliseconds> untilDeadline(std::uint64_t deadline) {
  if (deadline == UINT64_MAX) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto nowMicros =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (deadline <= nowMicros) return std::chrono::milliseconds(0);
  // Rounded up: 1500 microseconds left become 2 ms. Rounding down would wake the loop before the
  // deadline, with nothing to do yet.
  return std::chrono::milliseconds((deadline - nowMicros + 999) / 1000);
}

}  // namespace

Bus openSystem() { return openWith(sd_bus_open_system); }
Bus openSession() { return openWith(sd_bus_open_user); }

Bus openAddress(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  // Owned from here on, so a failure in the steps below releases it. Address and bus-client mode
  // must be set before the start.
  Bus bus(raw);
  if (sd_bus_set_address(bus.get(), address.c_str()) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
      sd_bus_start(bus.get()) < 0) {
    return nullptr;
  }
  return bounded(std::move(bus));
}

PollWait nextWait(sd_bus* bus) {
  std::uint64_t deadline = UINT64_MAX;
  sd_bus_get_timeout(bus, &deadline);
  const int events = sd_bus_get_events(bus);
  return {sd_bus_get_fd(bus), static_cast<short>(events > 0 ? events : POLLIN), untilDeadline(deadline)};
}

void processAll(sd_bus* bus) {
  // Each call does one piece of work; 0 (nothing left) or a negative error ends the loop.
  while (sd_bus_process(bus, nullptr) > 0) {
  }
}

}  // namespace kavri::SdBus
