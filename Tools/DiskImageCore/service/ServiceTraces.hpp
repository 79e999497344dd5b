// What the desktop's disk service may have done for a call it never answered,
// read from the system itself (sysfs, the mount table, /proc), and whether
// what it waits on is running: a client that gave up on a call finds and
// undoes the service's work with these.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

// The loops reading from this file at this offset (the loop a LoopSetup that
// went unanswered made); none when the service made none.
std::vector<int> loopsOver(const std::filesystem::path& file, std::uint64_t offset);

// Whether the device manager (systemd-udevd) runs: the service waits for it
// after every change of a device, and a loop set up without it would be
// left behind. True when /proc does not show other users' processes, so a
// hidden one is never reported missing.
bool deviceManagerRunning();

// How long the disk service waits for udev to show a step it took (a loop
// gone, a mount made) before it answers all the same.
inline constexpr std::chrono::seconds kServiceDeviceEventWait{20};

// The service's own brief mount of a file system it just made, to set its
// owner (/run/udisks2/temp-mount-...), while it lasts.
bool isServiceTemporaryMount(const std::filesystem::path& mountPoint);

// The kernel's device events from its construction on (a loop let go sends
// one): made before the state awaited is read, so that an event between the
// reading and the wait is not missed.
class DeviceEventWatch {
 public:
  DeviceEventWatch();
  // Waits for the next event, or the deadline; false when the deadline
  // passed first, or events cannot be had.
  bool wait(std::chrono::steady_clock::time_point deadline);

 private:
  UniqueFd socket_;
};

// Waits until the loop no longer holds the binding it held when the watch
// was made (loopSequence()); false when it still does at the deadline.
bool waitUntilLoopLetGo(DeviceEventWatch& events, int index, std::uint64_t sequence,
                        std::chrono::steady_clock::time_point deadline);

// Waits until the folder the service made for a mount is gone, or the
// deadline. A service that restarts removes the folders of the mounts it
// recorded once it sees them gone, in its own time; a drive mounted before
// that would come back at "<label>1".
bool waitForFolderRemoval(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline);

// Changes of the mount table from its construction on: made before the
// table is read, so that a change between the reading and the wait is not
// missed.
class MountTableWatch {
 public:
  MountTableWatch();
  // Waits for the next change, or the deadline; false when the deadline
  // passed first, or (with `wake`) once that descriptor is readable.
  bool wait(std::chrono::steady_clock::time_point deadline, int wake = -1);

 private:
  UniqueFd table_;
};

}  // namespace kavri::diskimage
