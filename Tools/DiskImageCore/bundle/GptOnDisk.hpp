// The GPT of a disk or image file read from an open descriptor: both areas
// of the table, at the places the disk's size gives them.
#pragma once

#include <cstdint>
#include <optional>

#include "DiskImageCore/bundle/GptTable.hpp"

namespace kavri::diskimage {

// nullopt when neither copy is a valid table or the bytes cannot be read.
std::optional<gpt::Table> readGptFrom(int fd, std::uint64_t diskBytes);

}  // namespace kavri::diskimage
