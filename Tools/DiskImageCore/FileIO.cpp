/*
 * Reads small files whole, replaces files in one step and flushes folders. Failures surface as
 * DiskImageError, except that a missing file is an empty result and readLine does not throw for
 * one it cannot open. writeFileAtomically syncs the contents but not the folder, so a caller that
 * needs the new name to survive a power loss calls syncDirectory on the parent afterwards.
 */
#include "DiskImageCore/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/UniqueFd.hpp"

namespace kavri::diskimage {

std::optional<std::vector<std::uint8_t>> readSmallFile(const std::filesystem::path& path, std::size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throwSystemError("cannot open " + path.string(), errno);
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError("cannot read " + path.string(), errno);
    }
    if (n == 0) break;
    // Checked before appending, so the result never grows past maxBytes; a file of exactly that
    // size still passes.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes)
      throw DiskImageError(ErrorKind::invalidImage, path.string() + " is too large");
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// Readers of path see either the old contents or the complete new ones. The temporary file sits
// beside the target because rename cannot cross file systems. mode is applied only when open
// creates that file, and is narrowed by the umask.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
  auto temporary = path;
  temporary += ".tmp";
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) throwSystemError("cannot create " + temporary.string(), errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, since unlink may overwrite errno before the message is built.
        const int error = errno;
        ::unlink(temporary.c_str());
        throwSystemError("cannot write " + temporary.string(), error);
      }
      // write may take fewer bytes than asked, so the next pass continues from here.
      done += static_cast<std::size_t>(n);
    }
    // Must come before the rename: otherwise a crash could leave the final name on contents that
    // never reached the disk.
    if (::fsync(fd.get()) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      throwSystemError("cannot sync " + temporary.string(), error);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throwSystemError("cannot rename " + temporary.string(), error);
  }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  writeFileAtomically(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

void syncDirectory(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throwSystemError("cannot open " + path.string(), errno);
  if (::fsync(fd.get()) != 0) throwSystemError("cannot sync " + path.string(), errno);
}

// An empty file gives an empty string, and nullopt means it could not be opened. The newline is
// not part of the result.
std::optional<std::string> readLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::string();
  return line;
}

}  // namespace kavri::diskimage
