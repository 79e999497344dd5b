// Repairing a drive's file system, and telling a mount that failed for
// damage from one that failed for any other reason.
//
// The repair works on the unmounted container, read-write: first the
// superblock from its copies (a damaged first superblock leaves a btrfs
// unrecognisable, although the rest of it is whole), then the full check
// with repair, then the read-only check again, whose verdict is the repair's.
#pragma once

#include <optional>
#include <string>

#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/routes/FileSystemCheck.hpp"

namespace kavri::diskimage {

class PrivilegedOps;

// The repair of the btrfs at target (a device node, or a file serving the
// container's bytes); its output carries every tool's own words.
FileSystemCheck repairBtrfs(const std::string& target);

// The repair in the helper's container file, for a user whose loop device
// node is not theirs to open: the helper lets the file be written only while
// the image file is open nowhere, so the loop goes for the repair and a new
// one (the record saved with it) comes after.
FileSystemCheck repairInContainerFile(AttachmentRecord record, PrivilegedOps& ops);

// Why a repair of the device may not start: it is mounted, or attached
// read-only. Absent when it may.
std::optional<FileSystemCheck> repairRefusal(const std::string& device, bool readOnly);

// The check's own words on a damaged file system, in a line or a few.
std::string findingsOf(const CommandResult& check);

// After the mount of an attached container failed: checks the unmounted
// container and throws fileSystemDamaged, with the check's words, when it
// finds damage; returns otherwise, the mount's own error then standing.
void throwIfDamaged(const LiveAttachment& attachment, PrivilegedOps& ops);

}  // namespace kavri::diskimage
