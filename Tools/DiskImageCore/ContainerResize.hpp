// Resizing the container of an attached image: the btrfs file system and its
// GPT partition, in the order that never cuts off data (a shrink resizes the
// file system before the partition, a growth the partition first).
//
// A shrink is first checked against the file system's own estimate of its
// smallest size plus a margin, and refused with the code -69605 when the data
// would not fit: a btrfs shrink that runs out of room can abort a transaction
// and leave the volume read-only, so it must never be started.
#pragma once

#include <cstdint>
#include <string>

namespace kavri::diskimage {

class PrivilegedOps;

// The words callers look for in a refusal because the data does not fit.
inline constexpr const char* kNoSpaceCode = "-69605";

// Head room kept above the file system's smallest size.
std::uint64_t shrinkMargin(std::uint64_t minimumSize);
// The largest container that fits on a disk of diskBytes with the container
// starting at start: it must end a table reserve before the disk's end.
std::uint64_t largestContainer(std::uint64_t diskBytes, std::uint64_t start);

// requestedBytes 0 means as large as the disk allows. Returns the new size.
std::uint64_t resizeContainer(const std::string& deviceName, std::uint64_t requestedBytes, PrivilegedOps& ops);

}  // namespace kavri::diskimage
