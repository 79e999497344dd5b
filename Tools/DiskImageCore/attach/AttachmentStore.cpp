#include "DiskImageCore/attach/AttachmentStore.hpp"

#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/FileIO.hpp"
#include "DiskImageCore/common/Paths.hpp"
#include "DiskImageCore/common/StateFolder.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri::diskimage {

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char pair[3];
  for (auto byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

// Made when missing, and trusted only as the user's own with this mode
// either way: see StateFolder.hpp.
void makeOwnFolder(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // The umask may have taken bits of the mode away.
    if (::chmod(path.c_str(), mode) != 0) throwSystemError("cannot set the mode of " + path.string(), errno);
  } else if (errno != EEXIST) {
    throwSystemError("cannot create " + path.string(), errno);
  }
  requireOwnFolder(path, mode);
}

// The system's /run/kavri is root's and open to all for reading; a user's
// is closed.
mode_t stateParentMode() { return ::geteuid() == 0 ? 0755 : 0700; }

std::filesystem::path ensureStateRoot() {
  makeOwnFolder(stateRoot().parent_path(), stateParentMode());
  makeOwnFolder(stateRoot(), 0700);
  makeOwnFolder(stateRoot() / "locks", 0700);
  return stateRoot();
}

// Whether there is a state to read; throws when there is one that is not
// the user's own.
bool stateRootPresent() {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(stateRoot().parent_path(), error))) return false;
  requireOwnFolder(stateRoot().parent_path(), stateParentMode());
  if (!std::filesystem::exists(std::filesystem::symlink_status(stateRoot(), error))) return false;
  requireOwnFolder(stateRoot(), 0700);
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool anyRecordNames(const std::string& imagePath) {
  for (const auto& record : listRecords())
    if (record.imagePath == imagePath) return true;
  return false;
}

}  // namespace

std::filesystem::path lockFileOf(const std::string& imagePath) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(imagePath.data(), imagePath.size(), digest, &length, EVP_sha256(), nullptr);
  return stateRoot() / "locks" / (hex({digest, length}) + ".lock");
}

std::optional<ImageLock> ImageLock::lock(const std::string& imagePath, bool wait) {
  ensureStateRoot();
  const auto path = lockFileOf(imagePath);
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throwSystemError("cannot open " + path.string(), errno);
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      throwSystemError("cannot lock " + imagePath, errno);
    }
    // The holder before us may have removed the file while we waited: a
    // lock on a file without a name keeps out nobody.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(held, named))
      return ImageLock(std::move(fd), imagePath, path);
  }
}

ImageLock ImageLock::acquire(const std::string& imagePath) { return std::move(*lock(imagePath, true)); }

std::optional<ImageLock> ImageLock::tryAcquire(const std::string& imagePath) { return lock(imagePath, false); }

std::optional<ImageLock> ImageLock::acquireWithin(const std::string& imagePath, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto held = lock(imagePath, false)) return held;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ImageLock::~ImageLock() {
  if (!fd_) return;
  try {
    // Removed while still held: see lock().
    if (!anyRecordNames(imagePath_)) ::unlink(file_.c_str());
  } catch (...) {
    // Kept: the next tool that locks the image removes it.
  }
}

std::vector<AttachmentRecord> listRecords() {
  std::vector<AttachmentRecord> out;
  if (!stateRootPresent()) return out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(stateRoot(), error)) {
    if (entry.path().filename() == "locks") {
      requireOwnFolder(entry.path(), 0700);
      continue;
    }
    if (auto record = loadRecord(entry.path().filename())) out.push_back(std::move(*record));
  }
  return out;
}

std::optional<AttachmentRecord> loadRecord(const std::string& id) {
  if (!stateRootPresent()) return std::nullopt;
  {
    struct stat info {};
    if (::lstat(folderOf(id).root.c_str(), &info) != 0) return std::nullopt;
  }
  requireOwnFolder(folderOf(id).root, 0700);
  try {
    const auto bytes = readSmallFile(folderOf(id).record(), 1 << 20);
    if (!bytes) return std::nullopt;
    auto record = decodeRecord(*bytes);
    if (record && record->id != id) return std::nullopt;
    return record;
  } catch (const DiskImageError&) {
    return std::nullopt;
  }
}

void saveRecord(const AttachmentRecord& record) {
  ensureStateRoot();
  const auto folder = folderOf(record.id);
  makeOwnFolder(folder.root, 0700);
  writeFileAtomically(folder.record(), encodeRecord(record), 0600);
}

void removeAttachmentFolder(const std::string& id) {
  std::error_code error;
  // Only ever plain folders and the record: remove_all never crosses into a
  // mount because callers unmount first, and rmdir of a busy mount fails.
  const auto folder = folderOf(id);
  std::filesystem::remove(folder.record(), error);
  std::filesystem::remove(folder.root / "record.plist.tmp", error);
  std::filesystem::remove(folder.unwritten(), error);
  std::filesystem::remove(folder.unwritten().string() + ".tmp", error);
  std::filesystem::remove(folder.server(), error);
  std::filesystem::remove(folder.privateMount(), error);
  std::filesystem::remove(folder.root, error);
}

std::string newAttachmentId() { return hex(Randomness::bytes(12)); }

}  // namespace kavri::diskimage
