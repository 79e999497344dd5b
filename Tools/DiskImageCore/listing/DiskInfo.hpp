// What the disk utility reports about a device: its identifier, node, size
// and place on its disk, and for the container partition of an attached
// image the keys of a container and its physical store. On this system the
// container, its physical store and the partition are one device, so each of
// the three look-ups of a caller (device, container, store) finds the same
// partition.
#pragma once

#include <optional>
#include <string>

#include "DiskImageCore/attach/Attachments.hpp"
#include "SystemKit/PropertyList.hpp"

namespace kavri::diskimage {

// A device node, a device name ("loop3p1") or a mount path; absent when none
// of these names a block device.
std::optional<std::string> resolveDevice(const std::string& target);

// The live attachment whose loop device or partition is this device.
std::optional<LiveAttachment> attachmentOfDevice(const std::string& deviceName);

// Throws notFound for a device sysfs does not know.
Plist diskInfo(const std::string& deviceName);

}  // namespace kavri::diskimage
