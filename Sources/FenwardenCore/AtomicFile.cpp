/*
 * Replaces, reads, moves and removes files with care for what a crash leaves behind. write fills a
 * temporary sibling, syncs it, renames it over the target and syncs the folder, so a reader finds
 * the old content or the new, not a mixture. move, remove and createFolders also sync the folders
 * whose entries they change. Failures are thrown as filesystem_error with the errno, but read
 * answers with nothing and exists with false.
 */
#include "FenwardenCore/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace kavri::AtomicFile {
namespace fs = std::filesystem;

namespace {

// The default argument reads errno where fail is called, so nothing that may change errno can come
// between the failed call and this one; otherwise pass the error.
[[noreturn]] void fail(const char* what, const fs::path& path, int error = errno) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // The source is set to -1 so that only one of the two closes the descriptor.
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// A bare name such as a.txt has an empty parent, which open would reject, so it becomes the
// current folder.
fs::path folderOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Descriptor openFolder(const fs::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) fail("open folder", folder);
  return fd;
}

void syncFolder(const fs::path& folder) {
  Descriptor fd = openFolder(folder);
  if (::fsync(fd.get()) != 0) fail("sync folder", folder);
}

void writeAll(int fd, std::span<const std::uint8_t> bytes, const fs::path& path) {
  while (!bytes.empty()) {
    // write may take less than asked: of 10000 bytes, 4096 taken leave 5904 for the next round.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// A sibling name no other writer of this process uses; another process that
// died holding the same name only makes linkat report EEXIST and retry.
std::string siblingName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return "." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1));
}

// Prefers an unnamed file (O_TMPFILE) that gets a name only once it is
// complete and synced, so a writer killed mid-way leaves nothing behind.
// Falls back to a named file on file systems without it.
std::string createSibling(int folderFd, const fs::path& target, std::span<const std::uint8_t> bytes, mode_t mode) {
  Descriptor fd(::openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  const bool unnamed = fd.valid();
  std::string name;
  if (!unnamed) {
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
      name = siblingName(target);
      fd.reset(::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (!fd.valid() && errno != EEXIST) fail("create temporary file", target);
    }
    if (!fd.valid()) fail("create temporary file", target, EEXIST);
  }
  try {
    writeAll(fd.get(), bytes, target);
    // The umask may have cut the mode at creation, 0666 to 0644 under 022; fchmod sets it exactly,
    // before fsync so that it is synced too.
    if (::fchmod(fd.get(), mode) != 0) fail("set mode", target);
    if (::fsync(fd.get()) != 0) fail("sync", target);
    if (unnamed) {
      // Following this link lets linkat name the open file. linkat can't replace an existing name,
      // so write still needs its rename.
      const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
      for (int attempt = 0; attempt < 100; ++attempt) {
        name = siblingName(target);
        if (::linkat(AT_FDCWD, self.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
        if (errno != EEXIST) fail("name temporary file", target);
      }
      fail("name temporary file", target, EEXIST);
    }
  } catch (...) {
    if (!unnamed) ::unlinkat(folderFd, name.c_str(), 0);
    throw;
  }
  return name;
}

}  // namespace

// The sibling sits in the target's folder because a rename can't cross file systems. If the last
// sync throws, the target already has the new content.
void write(const fs::path& target, std::span<const std::uint8_t> bytes, mode_t mode) {
  const fs::path folder = folderOf(target);
  Descriptor folderFd = openFolder(folder);
  const std::string temporary = createSibling(folderFd.get(), target, bytes, mode);
  if (::renameat(folderFd.get(), temporary.c_str(), folderFd.get(), target.filename().c_str()) != 0) {
    // unlinkat may overwrite errno, so the cause is kept first.
    const int error = errno;
    ::unlinkat(folderFd.get(), temporary.c_str(), 0);
    fail("rename", target, error);
  }
  if (::fsync(folderFd.get()) != 0) fail("sync folder", folder);
}

namespace {

// The whole content of a regular file, or none with `error` set to the errno
// that describes why it could not be read.
std::optional<std::vector<std::uint8_t>> readFile(const fs::path& file, std::size_t maxSize, int& error) {
  // Non-blocking open so that a FIFO put in a file's place cannot hang us.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    error = errno;
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = errno;
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  // Holds for the size checks below; a failed read overwrites it and success clears it.
  error = EFBIG;
  if (static_cast<std::uint64_t>(info.st_size) > maxSize) return std::nullopt;
  std::vector<std::uint8_t> content(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  for (;;) {
    // The buffer may reach maxSize + 1, so that one byte too many shows itself. With a limit of
    // 10, a 10-byte file grows the buffer to 11 and read returns 0; an eleventh byte would fill it
    // and the next round gives up.
    if (filled == content.size()) {
      // The file may have grown since fstat; read on until it ends.
      if (content.size() >= maxSize + 1) return std::nullopt;
      content.resize(std::min(maxSize + 1, content.size() + 4096));
    }
    ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > maxSize) return std::nullopt;
  content.resize(filled);
  error = 0;
  return content;
}

}  // namespace

// Drops the reason: a missing, unreadable or oversized file gives nothing. readAll reports which
// it was.
std::optional<std::vector<std::uint8_t>> read(const fs::path& file, std::size_t maxSize) {
  int error = 0;
  return readFile(file, maxSize, error);
}

std::vector<std::uint8_t> readAll(const fs::path& file, std::size_t maxSize) {
  int error = 0;
  auto content = readFile(file, maxSize, error);
  if (!content) fail("read", file, error);
  return std::move(*content);
}

void move(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail("move", from);
  // The destination goes first, so the new name is on disk before the old one's removal is made
  // sure.
  syncFolder(folderOf(to));
  if (folderOf(from) != folderOf(to)) syncFolder(folderOf(from));
}

void remove(const fs::path& file) {
  if (::unlink(file.c_str()) != 0) fail("remove", file);
  syncFolder(folderOf(file));
}

void setMode(const fs::path& file, mode_t mode) {
  if (::chmod(file.c_str(), mode) != 0) fail("set mode", file);
}

void createFolders(const fs::path& folder, mode_t mode) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  const fs::path parent = folder.parent_path();
  // The parent of / is / itself, which must end the recursion. For a/b/c with only a present, a/b
  // is made before a/b/c.
  if (!parent.empty() && parent != folder) createFolders(parent, mode);
  if (::mkdir(folder.c_str(), mode) != 0) {
    // Another process may have made the folder since the stat above, which counts as success.
    if (errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    fail("create folder", folder);
  }
  // The new folder's name must reach the disk before files inside it matter.
  syncFolder(folderOf(folder));
}

// lstat does not follow links, so a dangling link exists; an error such as denied access reads as
// false.
bool exists(const fs::path& path) noexcept {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace kavri::AtomicFile
