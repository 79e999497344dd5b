/*
 * Opens a bundle's bands folder and the band files in it, and refuses links and special files on
 * the way. The descriptor from openBandsFolder is what the other functions work relative to, so a
 * later change of the path does not redirect them. refuseIrregularBands checks the entries as they
 * stand at that moment; openBandFile checks the type again on the descriptor it has opened,
 * because an entry may be swapped in between.
 */
#include "DiskImageCore/bundle/BandFolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"

namespace kavri::diskimage {

namespace {

std::string describeType(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode) || S_ISCHR(mode)) return "a device";
  return "not a regular file";
}

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Lower-case hex without leading zeros, at most 16 digits as for a 64-bit number, so each band has
// one spelling: "0" and "1f" pass, "01" and "1F" do not.
bool isBandName(const std::string& name) {
  if (name.empty() || name.size() > 16 || (name.size() > 1 && name[0] == '0')) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

UniqueFd openBandsFolder(const std::filesystem::path& bands) {
  // The tool hands over the bundle's path with every link resolved, so a
  // link anywhere on it now means the path was changed since: its owner
  // could otherwise point the bands at another user's bundle.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, bands.c_str(), &how, sizeof how)));
  // ENOSYS means that the kernel has no openat2.
  if (!fd && errno == ENOSYS) fd.reset(::open(bands.c_str(), static_cast<int>(how.flags)));
  if (fd) return fd;
  // Kept at once, as the lstat below may overwrite errno.
  const int error = errno;
  if (error == ENOENT) throw DiskImageError(ErrorKind::invalidImage, "the image has no bands folder at " + bands.string());
  struct stat status {};
  // The same errors can come from the last component or from one before it. lstat tells them
  // apart: if the path itself is no folder, the message can say what it is.
  if ((error == ELOOP || error == ENOTDIR) && ::lstat(bands.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
    throw DiskImageError(ErrorKind::invalidImage,
                         "the bands folder " + bands.string() + " is " + describeType(status.st_mode) + ", not a folder");
  if (error == ELOOP)
    throw DiskImageError(ErrorKind::invalidImage, "the bands folder " + bands.string() + " is reached through a symbolic link");
  throwSystemError("cannot open the bands folder " + bands.string(), error);
}

void refuseIrregularBands(int bandsFd, const std::filesystem::path& bands) {
  // The listing gets a descriptor of its own: closedir closes it.
  const int listing = ::openat(bandsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) throwSystemError("cannot read the bands folder " + bands.string(), errno);
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(listing));
  if (!dir) {
    const int error = errno;
    ::close(listing);
    throwSystemError("cannot read the bands folder " + bands.string(), error);
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!isBandName(name)) continue;  // never opened as a band
    // Some file systems report DT_UNKNOWN, so any type but DT_REG is settled by fstatat below.
    if (entry->d_type == DT_REG) continue;
    struct stat status {};
    if (::fstatat(bandsFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since it was listed, so there is nothing to refuse.
      if (errno == ENOENT) continue;
      throwSystemError("cannot inspect the band " + (bands / name).string(), errno);
    }
    if (!S_ISREG(status.st_mode))
      throw DiskImageError(ErrorKind::invalidImage,
                           "the band " + (bands / name).string() + " is " + describeType(status.st_mode) + ", not a regular file");
  }
}

UniqueFd openBandFile(int bandsFd, const std::string& name, int flags, bool* created) {
  if (created) *created = false;
  // O_NONBLOCK: a FIFO put there after the attach must not block the open.
  const int base = (flags & O_ACCMODE) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // Only the access mode of flags is passed on. An existing file is tried first, so created
  // becomes true only for a file made here.
  UniqueFd fd(::openat(bandsFd, name.c_str(), base));
  if (!fd && errno == ENOENT && (flags & O_CREAT)) {
    // O_EXCL: a link or FIFO created meanwhile is never opened through.
    fd.reset(::openat(bandsFd, name.c_str(), base | O_CREAT | O_EXCL, 0600));
    if (fd && created) *created = true;
    // Another process made the entry between the two opens; it is opened as an existing one, and
    // created stays false.
    if (!fd && errno == EEXIST) fd.reset(::openat(bandsFd, name.c_str(), base));
  }
  if (!fd) return fd;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return UniqueFd();
  if (!S_ISREG(status.st_mode)) {
    // fstat succeeded and set no error, so the caller's errno is set here.
    errno = EIO;
    return UniqueFd();
  }
  // Non-blocking mode was needed only for the open; the other status flags are kept.
  const int fileFlags = ::fcntl(fd.get(), F_GETFL);
  if (fileFlags < 0 || ::fcntl(fd.get(), F_SETFL, fileFlags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

}  // namespace kavri::diskimage
