/*
 * Creates, reads and resizes the one-partition table directly inside an image file. Each operation
 * opens the image by path, and a resize is a read, a change to the single entry and a rewrite of
 * both table copies. diskBytes has to be the same disk size throughout, because the backup copy's
 * position is computed from it.
 */
#include "DiskImageCore/ContainerTableFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "DiskImageCore/ContainerTable.hpp"
#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/GptOnDisk.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

UniqueFd openImage(const std::filesystem::path& file, int flags) {
  UniqueFd fd(::open(file.c_str(), flags | O_CLOEXEC));
  if (!fd) throwSystemError("cannot open " + file.string(), errno);
  return fd;
}

void writeAt(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& bytes, const std::filesystem::path& file) {
  if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    throwSystemError("cannot write the partition table of " + file.string(), errno);
}

// Puts the primary copy at the start and the backup at its computed offset, then syncs, so a
// normal return means both were written and flushed.
void writeTable(const std::filesystem::path& image, const gpt::Table& table, std::uint64_t diskBytes) {
  const auto areas = gpt::write(table, diskBytes);
  auto fd = openImage(image, O_WRONLY);
  writeAt(fd.get(), 0, areas.primary, image);
  writeAt(fd.get(), gpt::backupOffset(diskBytes), areas.backup, image);
  if (::fsync(fd.get()) != 0) throwSystemError("cannot write the partition table of " + image.string(), errno);
}

// An image that cannot be opened throws; one without a readable table, or with any number of
// partitions but one, gives nullopt.
std::optional<gpt::Table> readTable(const std::filesystem::path& image, std::uint64_t diskBytes) {
  auto fd = openImage(image, O_RDONLY);
  auto table = readGptFrom(fd.get(), diskBytes);
  if (!table || table->partitions.size() != 1) return std::nullopt;
  return table;
}

gpt::Guid newGuid() { return *gpt::parseGuid(Randomness::uuid(true)); }

}  // namespace

// The disk and its partition each get a GUID of their own.
void writeContainerTable(const std::filesystem::path& image, std::uint64_t diskBytes) {
  writeTable(image, containerTable(diskBytes, newGuid(), newGuid()), diskBytes);
}

std::optional<ContainerRange> readContainerRange(const std::filesystem::path& image, std::uint64_t diskBytes) {
  const auto table = readTable(image, diskBytes);
  return table ? containerRangeOf(*table) : std::nullopt;
}

void resizeContainerEntry(const std::filesystem::path& image, std::uint64_t diskBytes, std::uint64_t sizeBytes) {
  auto table = readTable(image, diskBytes);
  if (!table) throw DiskImageError(ErrorKind::invalidImage, "the image holds no partition to resize");
  auto& container = table->partitions[0];
  // lastSector is inclusive, hence the minus one: a container of 1000 sectors starting at sector
  // 256 ends at 1255. A size that is not a whole number of sectors is rounded down.
  container.lastSector = container.firstSector + sizeBytes / gpt::kSectorSize - 1;
  writeTable(image, *table, diskBytes);
}

}  // namespace kavri::diskimage
