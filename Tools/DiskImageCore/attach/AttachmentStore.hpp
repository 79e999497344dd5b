// The state root's records and the per-image locks that keep two tools from
// attaching, detaching or resizing the same image at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "DiskImageCore/attach/AttachmentRecord.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

// An exclusive lock on one image path, held while the object lives. Its
// file goes when the lock is released and no record names the image any
// more; it is removed only by its holder, and whoever waited on a file that
// was removed meanwhile locks the new one instead, so that two tools never
// both hold the image's lock.
class ImageLock {
 public:
  // Blocks until the lock is free.
  static ImageLock acquire(const std::string& imagePath);
  // Absent when another process holds it.
  static std::optional<ImageLock> tryAcquire(const std::string& imagePath);
  // Absent when another process still holds it after the limit.
  static std::optional<ImageLock> acquireWithin(const std::string& imagePath, std::chrono::milliseconds limit);

  ImageLock(ImageLock&&) noexcept = default;
  ImageLock& operator=(ImageLock&&) = delete;
  ~ImageLock();

 private:
  ImageLock(UniqueFd fd, std::string imagePath, std::filesystem::path file)
      : fd_(std::move(fd)), imagePath_(std::move(imagePath)), file_(std::move(file)) {}
  static std::optional<ImageLock> lock(const std::string& imagePath, bool wait);

  UniqueFd fd_;
  std::string imagePath_;
  std::filesystem::path file_;
};

// The lock file of an image path.
std::filesystem::path lockFileOf(const std::string& imagePath);

std::vector<AttachmentRecord> listRecords();
std::optional<AttachmentRecord> loadRecord(const std::string& id);
// Creates the attachment's folder (and the state root) when missing.
void saveRecord(const AttachmentRecord& record);
// Removes the attachment's folder; mounts inside it must be gone.
void removeAttachmentFolder(const std::string& id);
std::string newAttachmentId();

}  // namespace kavri::diskimage
