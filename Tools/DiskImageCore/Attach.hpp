// Attaching an image: open its token with the passphrase, start its helper,
// put a loop device over the helper's file, make the kernel see its
// partition and mount the container's file system.
#pragma once

#include <filesystem>
#include <optional>

#include "DiskImageCore/Attachments.hpp"
#include "DiskImageCore/Token.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::diskimage {

class PrivilegedOps;

struct AttachRequest {
  std::filesystem::path image;
  SecureBytes passphrase;
  bool readOnly = false;
  bool mount = true;
  std::optional<std::filesystem::path> mountPoint;  // absent: the volumes folder
};

// An image that is attached already is not attached twice: once the
// passphrase opens its token, its attachment is returned (mounted now when a
// mount is asked for and it has none). Throws notFound, invalidImage,
// authentication, busy or failed; whatever was set up is undone first.
LiveAttachment attachImage(const AttachRequest& request, PrivilegedOps& ops);

// The steps of attachImage without the mount, for the tools' own use of an
// image (creating its partition table and file system): no partition scan.
// The caller holds the image's lock.
LiveAttachment attachUnmounted(const std::filesystem::path& image, const ImageKey& key, PrivilegedOps& ops);

// Waits until the kernel shows the attached image's container partition.
void waitForContainer(LiveAttachment& attachment);

// Mounts the container of an attached image at the folder the request asks
// for, recording the folders it made. The caller holds the image's lock.
void mountContainer(LiveAttachment& attachment, const std::optional<std::filesystem::path>& mountPoint,
                    PrivilegedOps& ops);

}  // namespace kavri::diskimage
