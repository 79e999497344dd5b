// What the disk-image tool remembers of one attached image: enough to find
// its helper, its loop device and the folders it made, and to tell whether
// each still exists. The kernel's own tables decide what is really attached.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "FenwardenCore/ToolContract.hpp"

namespace kavri::diskimage {

struct AttachmentRecord {
  std::string id;         // the name of its folder under the state root
  std::string imagePath;  // the bundle, symbolic links resolved
  pid_t helperPid = 0;
  std::uint64_t helperStartTime = 0;  // from /proc/<pid>/stat: tells a reused id apart
  std::optional<int> loopIndex;       // absent until the loop device is set up
  // The loop's binding as the kernel numbers it (loopSequence()): what tells
  // the image's loop from any other at that index. Absent in records of
  // attachments made before it was kept.
  std::optional<std::uint64_t> loopSequence;
  // The device numbers its volume's file system goes by, noted once it is
  // mounted: the disk service unmounts it lazily when it forgets the loop,
  // and then no mount table names the file system its readers still hold.
  std::vector<std::pair<unsigned, unsigned>> volumeDevices;
  uid_t ownerUid = 0;
  bool readOnly = false;
  std::vector<std::string> madeMountFolders;  // removed again at detach when empty

  friend bool operator==(const AttachmentRecord&, const AttachmentRecord&) = default;
};

std::string encodeRecord(const AttachmentRecord& record);
std::optional<AttachmentRecord> decodeRecord(std::span<const std::uint8_t> bytes);

// The folder of one attachment and the paths inside it.
struct AttachmentFolder {
  std::filesystem::path root;
  std::filesystem::path record() const { return root / "record.plist"; }
  // Where the helper mounts its file system.
  std::filesystem::path server() const { return root / "server"; }
  std::filesystem::path imageFile() const;
  // The container's bytes alone, read-only (HelperProtocol.hpp).
  std::filesystem::path containerFile() const;
  // A private mount point for the tools' own short mounts of the volume.
  std::filesystem::path privateMount() const { return root / "volume"; }
  // Why a detach could not write the volumes back: a write-back that failed
  // once drops what it could not write, and a later one finds nothing left
  // to fail on, so the forced detach that follows learns it here.
  std::filesystem::path unwritten() const { return root / "unwritten"; }
  // The helper's record of writes the drive's folder refused
  // (WriteTrouble.hpp); absent while every write went through.
  std::filesystem::path writeTrouble() const { return root / ToolContract::writeTroubleFile; }
};

AttachmentFolder folderOf(const std::string& id);

}  // namespace kavri::diskimage
