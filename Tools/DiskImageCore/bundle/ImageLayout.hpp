// Where the container sits in an image: the sizes and the partition type
// that both the table's writer and the tools that make or resize an image
// go by.
#pragma once

#include <cstdint>

namespace kavri::diskimage {

inline constexpr std::uint64_t kMiB = 1048576;
// The type of a partition that holds a Linux file system.
inline constexpr const char* kLinuxDataType = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
// The partition table's first and last MiB, outside the container.
inline constexpr std::uint64_t kTableReserve = kMiB;

}  // namespace kavri::diskimage
