// The container table read and written in the image file itself, by whoever
// may open that file: no device node, no kernel partition and no
// administrator is needed for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DiskImageCore/bundle/ContainerTable.hpp"

namespace kavri::diskimage {

// Writes a new container table into the image file, which is diskBytes long.
void writeContainerTable(const std::filesystem::path& image, std::uint64_t diskBytes);
// The container's byte range from the image's table; nullopt when the image
// has no valid table holding exactly one partition.
std::optional<ContainerRange> readContainerRange(const std::filesystem::path& image, std::uint64_t diskBytes);
// Gives the container sizeBytes (whole MiB), keeping its start and the
// table's names, and writes both copies of the table.
void resizeContainerEntry(const std::filesystem::path& image, std::uint64_t diskBytes, std::uint64_t sizeBytes);
// The same through a descriptor open for reading and writing on a disk that
// holds the whole image (a loop device over it), named in errors by name.
void resizeContainerEntry(int fd, const std::string& name, std::uint64_t diskBytes, std::uint64_t sizeBytes);

}  // namespace kavri::diskimage
