// A release's three-part version number, ordered major, minor, patch.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavri {

struct UpdateVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  // "1.2.3": exactly three runs of 1 to 9 ASCII digits joined by "."; the
  // whole text must match. Leading zeros are read as plain numbers.
  static std::optional<UpdateVersion> parse(std::string_view text);

  std::string description() const;

  auto operator<=>(const UpdateVersion&) const = default;
};

}  // namespace kavri

template <>
struct std::hash<kavri::UpdateVersion> {
  std::size_t operator()(const kavri::UpdateVersion& v) const noexcept;
};
