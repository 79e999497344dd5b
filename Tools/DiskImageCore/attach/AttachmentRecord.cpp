/*
 * Writes an attachment record as an XML property list, reads it back, and derives an attachment's
 * paths from its id. Both directions must spell the keys alike, since a key the reader does not
 * find counts as absent. A missing core key rejects the whole record, while a missing or unusable
 * loop, device or folder entry is only skipped, so a record saved midway through an attach still
 * loads.
 */
#include "DiskImageCore/attach/AttachmentRecord.hpp"

#include "DiskImageCore/helper/HelperProtocol.hpp"
#include "DiskImageCore/common/Paths.hpp"
#include "SystemKit/PropertyList.hpp"

namespace kavri::diskimage {

std::string encodeRecord(const AttachmentRecord& record) {
  auto folders = Plist::array();
  for (const auto& folder : record.madeMountFolders) folders.append(Plist::dict().set("path", folder));
  auto plist = Plist::dict()
                   .set("id", record.id)
                   .set("image-path", record.imagePath)
                   .set("helper-pid", record.helperPid)
                   .set("helper-start-time", record.helperStartTime)
                   .set("owner-uid", record.ownerUid)
                   .set("read-only", record.readOnly)
                   .set("made-mount-folders", std::move(folders));
  // Presence decides here, not the value: loop index 0 is written like any other.
  if (record.loopIndex) plist.set("loop-index", *record.loopIndex);
  if (record.loopSequence) plist.set("loop-sequence", *record.loopSequence);
  if (!record.volumeDevices.empty()) {
    auto devices = Plist::array();
    for (const auto& [major, minor] : record.volumeDevices) devices.append(Plist::dict().set("major", major).set("minor", minor));
    plist.set("volume-devices", std::move(devices));
  }
  return plist.toXml();
}

std::optional<AttachmentRecord> decodeRecord(std::span<const std::uint8_t> bytes) {
  const auto plist = Plist::parse(bytes);
  if (!plist || !plist->root().isDict()) return std::nullopt;
  const auto root = plist->root();
  AttachmentRecord record;
  const auto id = root["id"].string();
  const auto image = root["image-path"].string();
  const auto pid = root["helper-pid"].unsignedInteger();
  const auto start = root["helper-start-time"].unsignedInteger();
  const auto owner = root["owner-uid"].unsignedInteger();
  const auto readOnly = root["read-only"].boolean();
  // A helper pid of 0 passes, as an attach first saves its record before the helper starts. The
  // upper bound keeps the cast to pid_t from changing the value.
  if (!id || !image || !pid || !start || !owner || !readOnly || *pid > INT32_MAX) return std::nullopt;
  record.id = *id;
  record.imagePath = *image;
  record.helperPid = static_cast<pid_t>(*pid);
  record.helperStartTime = *start;
  record.ownerUid = static_cast<uid_t>(*owner);
  record.readOnly = *readOnly;
  // An index of 1048576 (1 << 20) or more is treated as absent, which also keeps the cast to int
  // in range.
  if (const auto loop = root["loop-index"].unsignedInteger(); loop && *loop < 1u << 20) record.loopIndex = static_cast<int>(*loop);
  if (const auto sequence = root["loop-sequence"].unsignedInteger()) record.loopSequence = *sequence;
  if (const auto devices = root["volume-devices"].asArray())
    for (std::size_t i = 0; i < devices->count(); ++i) {
      const auto major = devices->item(i)["major"].unsignedInteger();
      const auto minor = devices->item(i)["minor"].unsignedInteger();
      // A pair needs both halves within 32 bits; one that fails is dropped alone and the others
      // stay.
      if (major && minor && *major <= UINT32_MAX && *minor <= UINT32_MAX)
        record.volumeDevices.emplace_back(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
    }
  // Keeps the saved order, in which makeFolders put each parent before its children.
  if (const auto folders = root["made-mount-folders"].asArray())
    for (std::size_t i = 0; i < folders->count(); ++i)
      if (auto path = folders->item(i)["path"].string()) record.madeMountFolders.push_back(*path);
  return record;
}

std::filesystem::path AttachmentFolder::imageFile() const { return server() / std::string(helperprotocol::kImageFileName); }

std::filesystem::path AttachmentFolder::containerFile() const {
  return server() / std::string(helperprotocol::kContainerFileName);
}

// Only joins paths; the folder need not exist yet.
AttachmentFolder folderOf(const std::string& id) { return AttachmentFolder{stateRoot() / id}; }

}  // namespace kavri::diskimage
