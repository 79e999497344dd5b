/*
 * Builds the log text of an event from its case and device name.
 */
#include "DeviceWatch/DeviceEvent.hpp"

namespace kavri {

std::string DeviceEvent::description() const {
  return std::string(isInserted() ? "inserted(" : "removed(") + device().name + ")";
}

}  // namespace kavri
