// How the disk-image tool hands an image to its helper process: the helper is
// started bare (no arguments, a fixed environment); on its standard input
// come its arguments (FenwardenCore/ToolArguments.hpp: the mode, the image,
// the mount folder), then the image key as one frame. The helper answers on
// descriptor 3 with one line, "ready" once its file system is mounted or
// "error: <text>". The descriptor is a socket: the tool answers "attached"
// once the whole attach is done, and a helper whose tool ends without that
// answer ends too.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string_view>

#include "DiskImageCore/bundle/Token.hpp"

namespace kavri::diskimage::helperprotocol {

inline constexpr int kStatusFd = 3;
// The first argument: how the image is served.
inline constexpr std::string_view kReadOnly = "--read-only";
inline constexpr std::string_view kReadWrite = "--read-write";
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

// Sent by a forced detach that cannot take the drive down (a holder it
// cannot end keeps the file system mounted): the helper then answers every
// read and write of the image with an I/O error and wipes its key, so that
// nothing of the drive that was not read before can be read any more. It
// serves nothing again; a later detach ends it as any other.
inline constexpr int kSealSignal = SIGUSR1;

// magic "KVHK", unit size (u32 big-endian), then the 64-byte key.
inline constexpr std::size_t kKeyFrameLength = 8 + kImageKeyLength;

SecureBytes encodeKeyFrame(const ImageKey& key);
// Throws invalidImage for a frame of another shape.
ImageKey decodeKeyFrame(const SecureBytes& frame);

}  // namespace kavri::diskimage::helperprotocol
