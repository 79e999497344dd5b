/*
 * Writes, reads and resizes the container's partition entry directly in an image file. Each change
 * builds a complete table and writes both of its copies through writeTable; reading accepts only a
 * table with exactly one partition.
 */
#include "DiskImageCore/bundle/ContainerTableFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "DiskImageCore/bundle/ContainerTable.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/bundle/GptOnDisk.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

UniqueFd openImage(const std::filesystem::path& file, int flags) {
  UniqueFd fd(::open(file.c_str(), flags | O_CLOEXEC));
  if (!fd) throwSystemError("cannot open " + file.string(), errno);
  return fd;
}

void writeAt(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& bytes, const std::string& name) {
  if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    throwSystemError("cannot write the partition table of " + name, errno);
}

// The primary copy goes to the start of the image and the backup to a place worked out from
// diskBytes, so diskBytes must be the full image size. One fsync covers both copies before success
// is reported.
void writeTable(int fd, const std::string& name, const gpt::Table& table, std::uint64_t diskBytes) {
  const auto areas = gpt::write(table, diskBytes);
  writeAt(fd, 0, areas.primary, name);
  writeAt(fd, gpt::backupOffset(diskBytes), areas.backup, name);
  if (::fsync(fd) != 0) throwSystemError("cannot write the partition table of " + name, errno);
}

std::optional<gpt::Table> readTable(int fd, std::uint64_t diskBytes) {
  auto table = readGptFrom(fd, diskBytes);
  // Callers use partitions[0] without looking further, which this check makes valid.
  if (!table || table->partitions.size() != 1) return std::nullopt;
  return table;
}

gpt::Guid newGuid() { return *gpt::parseGuid(Randomness::uuid(true)); }

}  // namespace

void writeContainerTable(const std::filesystem::path& image, std::uint64_t diskBytes) {
  // The temporary descriptor lives until the end of the full expression, so it stays open
  // throughout writeTable.
  writeTable(openImage(image, O_WRONLY).get(), image.string(), containerTable(diskBytes, newGuid(), newGuid()), diskBytes);
}

std::optional<ContainerRange> readContainerRange(const std::filesystem::path& image, std::uint64_t diskBytes) {
  const auto table = readTable(openImage(image, O_RDONLY).get(), diskBytes);
  return table ? containerRangeOf(*table) : std::nullopt;
}

void resizeContainerEntry(const std::filesystem::path& image, std::uint64_t diskBytes, std::uint64_t sizeBytes) {
  // Opened for both, since the table is read and written back through the same descriptor.
  resizeContainerEntry(openImage(image, O_RDWR).get(), image.string(), diskBytes, sizeBytes);
}

void resizeContainerEntry(int fd, const std::string& name, std::uint64_t diskBytes, std::uint64_t sizeBytes) {
  auto table = readTable(fd, diskBytes);
  if (!table) throw DiskImageError(ErrorKind::invalidImage, "the image holds no partition to resize");
  auto& container = table->partitions[0];
  // The start stays put, so the container's data keeps its place and only the end moves. The size
  // is rounded down to whole sectors: with 4096-byte sectors, 10000 bytes give two, making the
  // last sector firstSector + 1.
  container.lastSector = container.firstSector + sizeBytes / gpt::kSectorSize - 1;
  writeTable(fd, name, *table, diskBytes);
}

}  // namespace kavri::diskimage
