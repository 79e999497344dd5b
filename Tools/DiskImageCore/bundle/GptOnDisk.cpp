/*
 * Fetches both table areas with pread and leaves the choice between them to gpt::read.
 */
#include "DiskImageCore/bundle/GptOnDisk.hpp"

#include <unistd.h>

#include <vector>

namespace kavri::diskimage {

namespace {

std::vector<std::uint8_t> gptAreaAt(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> bytes(length);
  // A failed or short read leaves an empty area, which readCopy rejects, so the other copy can
  // still serve.
  if (::pread(fd, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) bytes.clear();
  return bytes;
}

}  // namespace

std::optional<gpt::Table> readGptFrom(int fd, std::uint64_t diskBytes) {
  // Below this size backupOffset would wrap around.
  if (diskBytes < gpt::kBackupBytes) return std::nullopt;
  return gpt::read(gptAreaAt(fd, 0, gpt::kPrimaryBytes), gptAreaAt(fd, gpt::backupOffset(diskBytes), gpt::kBackupBytes),
                   diskBytes);
}

}  // namespace kavri::diskimage
