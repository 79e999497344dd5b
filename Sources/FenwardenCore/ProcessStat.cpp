#include "FenwardenCore/ProcessStat.hpp"

#include <sstream>
#include <string>

namespace kavri {

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(text.substr(close + 1))};
  ProcessStat status;
  std::string field;
  if (!(fields >> status.state >> status.parent)) return std::nullopt;
  // After the parent come fields 5 to 21; the start time is field 22.
  for (int i = 5; i <= 21; ++i)
    if (!(fields >> field)) return std::nullopt;
  if (!(fields >> status.startTime)) return std::nullopt;
  return status;
}

}  // namespace kavri
