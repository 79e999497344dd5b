/*
 * Formats through localtime_r into a local struct, leaving the text empty when the conversion
 * fails.
 */
#include "FenwardenCore/ClockTime.hpp"

#include <ctime>

namespace kavri {

std::string clockTime(std::int64_t secondsSinceEpoch) {
  const auto time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  char text[16] = "";
  if (::localtime_r(&time, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace kavri
