// How the disk-image tool hands an image to its helper process: the image key
// arrives as one frame on the helper's standard input (never in its arguments
// or environment), and the helper answers on descriptor 3 with one line,
// "ready" once its file system is mounted or "error: <text>". The descriptor
// is a socket: the tool answers "attached" once the whole attach is done,
// and a helper whose tool ends without that answer ends too.
#pragma once

#include <cstdint>
#include <string_view>

#include "DiskImageCore/Token.hpp"

namespace kavri::diskimage::helperprotocol {

inline constexpr int kStatusFd = 3;
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kErrorPrefix = "error: ";
inline constexpr std::string_view kAttached = "attached";
// The name of the file the helper serves the whole disk as, inside its mount
// folder.
inline constexpr std::string_view kImageFileName = "image";
// Beside it, a read-only file of only the container's byte range, present
// while the disk's table holds a container: what a check of the file system
// reads without the loop device, whose node is the administrator's.
inline constexpr std::string_view kContainerFileName = "container";

// magic "KVHK", unit size (u32 big-endian), then the 64-byte key.
inline constexpr std::size_t kKeyFrameLength = 8 + kImageKeyLength;

SecureBytes encodeKeyFrame(const ImageKey& key);
// Throws invalidImage for a frame of another shape.
ImageKey decodeKeyFrame(const SecureBytes& frame);

}  // namespace kavri::diskimage::helperprotocol
