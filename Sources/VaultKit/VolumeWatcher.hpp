// VolumeWatcher: tells its owner when a mounted volume it had seen goes away
// or moves, with the mount point it had. The registry matches that path with
// its drives' mount points (a drive ejected from outside is locked again).
//
// It follows /proc/self/mountinfo, which the kernel marks with POLLPRI on
// every change of the mount table, on a thread of its own; the owner's
// callback runs there. Mounts present at start are recorded too.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavri {

class PollLoop;

class VolumeWatcher {
 public:
  using OnUnmount = std::function<void(const std::string& path)>;

  explicit VolumeWatcher(OnUnmount onUnmount, std::filesystem::path mountTable = "/proc/self/mountinfo");
  ~VolumeWatcher();
  VolumeWatcher(const VolumeWatcher&) = delete;
  VolumeWatcher& operator=(const VolumeWatcher&) = delete;

  // Records the mounts present now, then watches. Nothing when watching
  // already. Not from the callback.
  void start();
  // Ends watching and forgets every recorded mount; a later start begins
  // afresh. Not from the callback.
  void stop();

  // The mount points recorded now (empty when not watching). Waits for the
  // watcher's thread; not from the callback.
  std::vector<std::string> recordedMountPoints();

 private:
  const OnUnmount onUnmount_;
  const std::filesystem::path mountTable_;
  std::mutex mutex_;
  std::shared_ptr<PollLoop> loop_;
  std::shared_ptr<void> watch_;  // what the loop reads into; touched on the loop
};

}  // namespace kavri
