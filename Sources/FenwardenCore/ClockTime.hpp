// A moment as the user reads it off the desktop's clock.
#pragma once

#include <cstdint>
#include <string>

namespace kavri {

// "10:42:17" in local time for seconds since the epoch; empty where the
// time zone gives no local time for it.
std::string clockTime(std::int64_t secondsSinceEpoch);

}  // namespace kavri
