// Resizing the container of an attached image: the btrfs file system and its
// GPT partition, in the order that never cuts off data (a shrink resizes the
// file system before the partition, a growth the partition first).
//
// A shrink is first checked against the space the file system uses (its
// data, and its metadata and system chunks) plus a margin, and refused with
// diskutil's code -69605 (and the status noSpace) when that would not fit; above it btrfs moves its chunks
// and either fits them or refuses, changing nothing, which is reported with
// the same code.
#pragma once

#include <cstdint>
#include <string>

namespace kavri::diskimage {

class PrivilegedOps;

// Head room kept above the space the file system uses.
std::uint64_t shrinkMargin(std::uint64_t usedSize);
// The largest container that fits on a disk of diskBytes with the container
// starting at start: it must end a table reserve before the disk's end.
std::uint64_t largestContainer(std::uint64_t diskBytes, std::uint64_t start);

// requestedBytes 0 means as large as the disk allows. Returns the new size.
std::uint64_t resizeContainer(const std::string& deviceName, std::uint64_t requestedBytes, PrivilegedOps& ops);

}  // namespace kavri::diskimage
