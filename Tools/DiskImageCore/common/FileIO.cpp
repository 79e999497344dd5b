/*
 * Reads and writes small files whole, reads single lines and frees ranges of larger files. Failed
 * system calls go through throwSystemError, which derives the error kind from errno, so a caller
 * can tell a busy or missing file from other failures. Absence is a plain result for the two
 * readers but an error for punchHole.
 */
#include "DiskImageCore/common/FileIO.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "FenwardenCore/AtomicFile.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

std::optional<std::vector<std::uint8_t>> readSmallFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // O_NONBLOCK: a FIFO in a bundle must not hold a tool that runs as root.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throwSystemError("cannot open " + path.string(), errno);
  }
  struct stat status {};
  // Asking the descriptor, not the path, makes the answer hold for the very file that is read
  // below.
  if (::fstat(fd.get(), &status) != 0) throwSystemError("cannot inspect " + path.string(), errno);
  if (!S_ISREG(status.st_mode)) throw DiskImageError(ErrorKind::invalidImage, path.string() + " is not a regular file");
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError("cannot read " + path.string(), errno);
    }
    if (n == 0) break;
    // Counts the bytes really read, so a file that grows meanwhile is still held to the limit.
    // Exactly maxBytes is allowed.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes)
      throw DiskImageError(ErrorKind::invalidImage, path.string() + " is too large");
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  // The vault core's durable writer: the file and its folder are synced, and
  // the temporary file has no name until it is complete.
  try {
    AtomicFile::write(path, bytes, static_cast<mode_t>(mode));
  } catch (const std::filesystem::filesystem_error& error) {
    // The code's value is passed on as an errno, which keeps the kind (busy, not found) for the
    // caller.
    throwSystemError("cannot write " + path.string(), error.code().value());
  }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  writeFileAtomically(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

std::optional<std::string> readLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  // An empty file gives an empty string, which sets it apart from one that cannot be opened.
  if (!std::getline(in, line)) return std::string();
  return line;
}

void punchHole(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throwSystemError("cannot open " + file.string(), errno);
  // Linux accepts PUNCH_HOLE only together with KEEP_SIZE, so the file keeps its length even when
  // the range reaches its end. The zeros read afterwards are what XtsCipher::decrypt takes for a
  // hole.
  if (::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) != 0)
    throwSystemError("cannot discard in " + file.string(), errno);
}

}  // namespace kavri::diskimage
