/*
 * Keeps one folder with a record for each attachment under the state root, and one lock file per
 * image path in its "locks" folder. Saving and locking create the folders they need, while listing
 * and loading create nothing and skip whatever can't be read. A lock lasts as long as its
 * ImageLock keeps the descriptor open.
 */
#include "DiskImageCore/AttachmentStore.hpp"

#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/FileIO.hpp"
#include "DiskImageCore/Paths.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri::diskimage {

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two digits and the terminating zero; the byte 0x0a becomes "0a".
  char pair[3];
  for (auto byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

void makeFolder(const std::filesystem::path& path, unsigned mode) {
  // An existing folder is accepted and keeps the mode it has. mkdir makes one level only, so
  // parents must be made first.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throwSystemError("cannot create " + path.string(), errno);
}

std::filesystem::path ensureStateRoot() {
  makeFolder("/run/kavri", 0755);
  makeFolder(stateRoot(), 0700);
  makeFolder(stateRoot() / "locks", 0700);
  return stateRoot();
}

UniqueFd openLockFile(const std::string& imagePath) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // Hashing turns a path of any length, slashes included, into a file name of 64 hex digits.
  // Different spellings of one path give different locks, so callers must agree on the spelling.
  EVP_Digest(imagePath.data(), imagePath.size(), digest, &length, EVP_sha256(), nullptr);
  const auto path = ensureStateRoot() / "locks" / (hex({digest, length}) + ".lock");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throwSystemError("cannot open " + path.string(), errno);
  return fd;
}

}  // namespace

ImageLock ImageLock::acquire(const std::string& imagePath) {
  auto fd = openLockFile(imagePath);
  // A signal can interrupt the blocking wait with EINTR; the loop then waits again.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) throwSystemError("cannot lock " + imagePath, errno);
  return ImageLock(std::move(fd));
}

std::optional<ImageLock> ImageLock::tryAcquire(const std::string& imagePath) {
  auto fd = openLockFile(imagePath);
  // LOCK_NB answers at once when another holder has the lock, and any failure of flock gives an
  // empty result.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return ImageLock(std::move(fd));
}

std::vector<AttachmentRecord> listRecords() {
  std::vector<AttachmentRecord> out;
  std::error_code error;
  // A state root that can't be opened, such as one not created yet, yields an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(stateRoot(), error)) {
    if (entry.path().filename() == "locks") continue;
    if (auto record = loadRecord(entry.path().filename())) out.push_back(std::move(*record));
  }
  return out;
}

std::optional<AttachmentRecord> loadRecord(const std::string& id) {
  try {
    const auto bytes = readSmallFile(folderOf(id).record(), 1 << 20);
    if (!bytes) return std::nullopt;
    auto record = decodeRecord(*bytes);
    // The record must name the folder it was found in, so a copied or renamed folder doesn't count
    // as another attachment.
    if (record && record->id != id) return std::nullopt;
    return record;
  } catch (const DiskImageError&) {
    return std::nullopt;
  }
}

void saveRecord(const AttachmentRecord& record) {
  // The folders must exist before the record is written into them.
  ensureStateRoot();
  const auto folder = folderOf(record.id);
  makeFolder(folder.root, 0700);
  writeFileAtomically(folder.record(), encodeRecord(record), 0600);
}

void removeAttachmentFolder(const std::string& id) {
  std::error_code error;
  // Only ever plain folders and the record: remove_all never crosses into a
  // mount because callers unmount first, and rmdir of a busy mount fails.
  const auto folder = folderOf(id);
  std::filesystem::remove(folder.record(), error);
  std::filesystem::remove(folder.root / "record.plist.tmp", error);
  std::filesystem::remove(folder.server(), error);
  std::filesystem::remove(folder.privateMount(), error);
  // Comes last because remove deletes a folder only when it is empty. Errors are ignored, so
  // leftovers can remain without the caller being told.
  std::filesystem::remove(folder.root, error);
}

// Twelve random bytes give an id of 24 hex digits, which also serves as the folder name.
std::string newAttachmentId() { return hex(Randomness::bytes(12)); }

}  // namespace kavri::diskimage
