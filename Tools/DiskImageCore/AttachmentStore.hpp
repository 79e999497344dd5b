// The state root's records and the per-image locks that keep two tools from
// attaching, detaching or resizing the same image at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DiskImageCore/AttachmentRecord.hpp"
#include "DiskImageCore/UniqueFd.hpp"

namespace kavri::diskimage {

// An exclusive lock on one image path, held while the object lives.
class ImageLock {
 public:
  // Blocks until the lock is free.
  static ImageLock acquire(const std::string& imagePath);
  // Absent when another process holds it.
  static std::optional<ImageLock> tryAcquire(const std::string& imagePath);

 private:
  explicit ImageLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

std::vector<AttachmentRecord> listRecords();
std::optional<AttachmentRecord> loadRecord(const std::string& id);
// Creates the attachment's folder (and the state root) when missing.
void saveRecord(const AttachmentRecord& record);
// Removes the attachment's folder; mounts inside it must be gone.
void removeAttachmentFolder(const std::string& id);
std::string newAttachmentId();

}  // namespace kavri::diskimage
