// The listings the disk-image tool prints, "attach -plist" and "info -plist",
// as values: the tool builds one and encodes it, the callers decode it and
// take what they need. One type and one codec on both sides, so a key the
// tool writes is the key the callers read (ToolContract.hpp names them).
//
// Decoding keeps the listing's own rule, "a value of the wrong kind counts
// as absent": every field is optional, and each caller decides what an
// absent one means for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavri::ToolListing {

// One entity of an attached image: its whole disk or one partition.
struct Entity {
  std::optional<std::string> devEntry;
  std::optional<std::string> contentHint;
  std::optional<std::string> unmappedContentHint;
  std::optional<bool> potentiallyMountable;
  std::optional<std::string> volumeKind;
  // Only on an entity that is mounted.
  std::optional<std::string> mountPoint;
};

// Present while the drive's folder refuses the helper's writes.
struct WriteTrouble {
  std::string state;  // "waiting" or "failed"
  std::string error;  // the system's words for the refusal
  std::int64_t since = 0;
  // Its errno, which tells a full disk from other causes; absent in the
  // listings of tools that did not give it.
  std::optional<std::int32_t> errorNumber;
};

// One image of "info -plist".
struct Image {
  std::optional<std::string> imagePath;
  std::optional<std::string> imageType;
  std::optional<std::int32_t> helperPid;
  std::optional<std::uint32_t> ownerUid;
  std::optional<bool> diskimages2;
  std::optional<bool> writeable;
  // Absent when the list is missing or holds anything but dictionaries.
  std::optional<std::vector<Entity>> entities;
  std::optional<WriteTrouble> writeTrouble;
};

// "info -plist": every image attached.
struct Info {
  std::vector<Image> images;
};

// "attach -plist": the image just attached.
struct Attach {
  // Absent when the list is missing or holds anything but dictionaries.
  std::optional<std::vector<Entity>> entities;
  bool latestChangesHidden = false;
};

// XML property lists; absent fields are left out.
std::string encode(const Info& info);
std::string encode(const Attach& attach);

// XML or binary. Absent when the bytes are no property list, or no
// dictionary; an info listing too when its images are not a list of
// dictionaries.
std::optional<Info> decodeInfo(std::span<const std::uint8_t> bytes);
std::optional<Attach> decodeAttach(std::span<const std::uint8_t> bytes);

}  // namespace kavri::ToolListing
