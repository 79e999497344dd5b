// DiskServiceOps through udisks2: every step the user's own, authorised by
// polkit, each call to the service bounded by the client's time-out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "DiskImageCore/ContainerTable.hpp"
#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/DiskServiceOps.hpp"
#include "DiskImageCore/GptOnDisk.hpp"
#include "DiskImageCore/SpaceReport.hpp"
#include "DiskImageCore/UniqueFd.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri::diskimage {

namespace {

// The D-Bus error names that unmount turns into results; other errors reach its caller as
// exceptions.
constexpr const char* kBusy = "org.freedesktop.UDisks2.Error.DeviceBusy";
constexpr const char* kNotMounted = "org.freedesktop.UDisks2.Error.NotMounted";

UniqueFd openFile(const std::filesystem::path& file, int flags) {
  UniqueFd fd(::open(file.c_str(), flags | O_CLOEXEC));
  if (!fd) throwSystemError("cannot open " + file.string(), errno);
  return fd;
}

void writeAt(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& bytes, const std::filesystem::path& file) {
  if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    throwSystemError("cannot write the partition table of " + file.string(), errno);
}

gpt::Guid newGuid() { return *gpt::parseGuid(Randomness::uuid(true)); }

// Carries out each step with a fresh UdisksClient and has no fields, so nothing is remembered
// between calls. What links the steps is the ServiceLoop that attachRange returns: the caller
// keeps it and passes it to makeFileSystem, mount, unmount and finally detachLoop.
class UdisksOps final : public DiskServiceOps {
 public:
  // Writes the primary table at the start of the image and the backup at the place computed from
  // diskBytes. The file is opened without O_CREAT, so it must exist already.
  void writeContainerTable(const std::filesystem::path& image, std::uint64_t diskBytes) override {
    const auto areas = gpt::write(containerTable(diskBytes, newGuid(), newGuid()), diskBytes);
    auto fd = openFile(image, O_WRONLY);
    writeAt(fd.get(), 0, areas.primary, image);
    writeAt(fd.get(), gpt::backupOffset(diskBytes), areas.backup, image);
    // Waits until the data is on storage, so that a late write error surfaces here and not after
    // the caller has gone on to use the table.
    if (::fsync(fd.get()) != 0) throwSystemError("cannot write the partition table of " + image.string(), errno);
  }

  std::optional<LoopRange> containerRange(const std::filesystem::path& image, std::uint64_t diskBytes) override {
    auto fd = openFile(image, O_RDONLY);
    const auto table = readGptFrom(fd.get(), diskBytes);
    // Only a table with exactly one partition is accepted, as with none or two there would be no
    // telling which range is the container. A file that cannot be opened throws instead.
    if (!table || table->partitions.size() != 1) return std::nullopt;
    return LoopRange{table->partitions[0].offsetBytes(), table->partitions[0].sizeBytes(), false};
  }

  ServiceLoop attachRange(const std::filesystem::path& file, const LoopRange& range) override {
    // Opening the file in this process means the kernel checks the user's own rights to it; the
    // service just receives the descriptor. The access mode has to match the range, since a file
    // the user may only read cannot be opened with O_RDWR.
    auto fd = openFile(file, range.readOnly ? O_RDONLY : O_RDWR);
    UdisksClient udisks;
    ServiceLoop loop;
    loop.object = udisks.loopSetup(fd.get(), range);
    loop.device = udisks.deviceOf(loop.object);
    return loop;
  }

  void detachLoop(const ServiceLoop& loop) override { UdisksClient().deleteLoop(loop.object); }

  void makeFileSystem(const ServiceLoop& loop, const std::string& label) override {
    UdisksClient().formatBtrfs(loop.object, label);
  }

  std::filesystem::path mount(const ServiceLoop& loop, bool readOnly) override {
    UdisksClient udisks;
    try {
      return udisks.mount(loop.object, {readOnly, false});
    } catch (const UdisksError& e) {
      // A refusal or a service that does not answer would say the same again.
      if (!readOnly || e.notAuthorized() || e.timedOut()) throw;
    }
    // Reached only when a read-only mount failed for a reason other than refusal or time-out; it
    // tries once more with the second option set as well. A writable mount gets a single attempt.
    // This call sits outside the try block, so its own error goes straight to the caller.
    return udisks.mount(loop.object, {true, true});
  }

  Unmount unmount(const ServiceLoop& loop, const std::filesystem::path& mountPoint, bool force) override {
    // Best effort: the unmount itself reports what matters. The caller has
    // stopped a helper that no longer answers before, so this never waits on
    // one.
    if (UniqueFd top(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); top) (void)::syncfs(top.get());
    // Busy and not mounted are ordinary outcomes a caller can act on, so they are returned.
    try {
      UdisksClient().unmount(loop.object, force);
      return Unmount::done;
    } catch (const UdisksError& e) {
      if (e.name() == kBusy) return Unmount::busy;
      if (e.name() == kNotMounted) return Unmount::notMounted;
      throw;
    }
  }

  std::uint64_t spaceNeeded(const std::filesystem::path& mountPoint) override { return spaceNeededAt(mountPoint); }
};

}  // namespace

DiskServiceOps& udisksOps() {
  // Built on the first call, which the language makes safe between threads, and shared by all
  // callers until the program exits.
  static UdisksOps ops;
  return ops;
}

}  // namespace kavri::diskimage
