// Attaching an image: open its token with the passphrase, start its helper,
// put a loop device over the helper's file (or over its container's range),
// make the kernel see its partition and mount the container's file system.
#pragma once

#include <filesystem>
#include <optional>

#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/bundle/Token.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::diskimage {

class PrivilegedOps;

struct AttachRequest {
  std::filesystem::path image;
  SecureBytes passphrase;
  bool readOnly = false;
  bool mount = true;
  std::optional<std::filesystem::path> mountPoint;  // absent: the volumes folder, or the disk service's choice
};

// An image that is attached already is not attached twice: once the
// passphrase opens its token, its attachment is returned (mounted now when a
// mount is asked for and it has none). Throws notFound, invalidImage,
// authentication, busy or failed; whatever was set up is undone first.
LiveAttachment attachImage(const AttachRequest& request, PrivilegedOps& ops);

// The steps of attachImage without the mount, for a new image: its container
// table is written into the helper's file before the loop is set up over it.
// The caller holds the image's lock.
LiveAttachment attachNew(const std::filesystem::path& image, const ImageKey& key, PrivilegedOps& ops);

// Mounts the container of an attached image at the folder the request asks
// for, recording the folders it made, or where the disk service chooses
// (which refuses a folder asked for). The caller holds the image's lock.
void mountContainer(LiveAttachment& attachment, const std::optional<std::filesystem::path>& mountPoint,
                    PrivilegedOps& ops);

}  // namespace kavri::diskimage
