#include "DiskImageCore/attach/StaleAttachments.hpp"

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/attach/Detach.hpp"

namespace kavri::diskimage {

void collectStale(PrivilegedOps& ops, const std::optional<std::string>& imagePath) {
  for (const auto& record : listRecords()) {
    if (imagePath && record.imagePath != *imagePath) continue;
    auto lock = imagePath ? std::nullopt : ImageLock::tryAcquire(record.imagePath);
    if (!imagePath && !lock) continue;  // another tool is at work on it
    // Read again under the lock: the record may have changed meanwhile.
    const auto current = loadRecord(record.id);
    if (!current || isLive(*current)) continue;
    try {
      detachRecord(*current, DetachMode::force, ops);
    } catch (...) {
      // Left for the next look.
    }
  }
}

}  // namespace kavri::diskimage
