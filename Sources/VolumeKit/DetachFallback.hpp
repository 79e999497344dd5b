// The escalating detach every detach of both programs goes through.
//
// The disk-image tool's detach can hang while an application keeps files
// open or the image's helper process is stuck. The ladder runs the tool on a
// thread of its own; when it has not finished after a short delay it
// unmounts the image's file systems directly (never lazily: a lazy unmount
// succeeds with files still open and would let the next rung end the helper
// under them), or, where only the disk service may unmount them (a desktop
// user's), leaves that to the tool's detach and waits for it; then, unless a normal detach still finds a file system busy
// and gives up, it ends the helper process that serves this very image, but
// only after checks that it is our helper, runs for this user and serves one
// of our own images. Ending a helper leaves the forced-eject marker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Outcome.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "FenwardenCore/ToolListing.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "VolumeKit/MountedFS.hpp"

namespace kavri {

// When a detach last needed the fallback; shared by every detach of the
// process, so a forced detach soon after a stuck one skips the wait.
class StuckClock {
 public:
  std::optional<WallTime> last() const;
  void mark(WallTime at);

 private:
  mutable std::mutex lock_;
  std::optional<WallTime> last_;
};

// One attached image as the disk-image tool lists it.
struct ImageEntry {
  std::string imagePath;  // symbolic links resolved
  std::optional<std::int32_t> helperPID;
  std::optional<bool> diskimages2;
  std::optional<std::uint32_t> ownerUID;
  std::vector<std::string> devices;
  std::vector<MountedFS> mounts;

  bool operator==(const ImageEntry&) const = default;
};

enum class FallbackDecision { keepWaiting, giveUpBusy, resolved };

struct DetachFallback {
  static constexpr double fallbackDelay = 3.0;
  // A forced detach this soon after a fallback goes straight to it.
  static constexpr double stuckWindow = 15.0;
  // How long the ladder waits for an ended helper's image to disappear.
  static constexpr double helperKillTimeout = 3.0;

  static StuckClock& stuck();

  template <class T>
  struct Outcome {
    enum class Kind { finished, resolvedByFallback, gaveUpBusy };
    Kind kind;
    // The work's value or error, for `finished` only.
    std::optional<kavri::Outcome<T>> result;
  };

  // Runs the tool's detach ("detach", device, "-force" when forced) through
  // the ladder. Answers the tool's result when it finished, a result with
  // status 0 when the fallback resolved the detach, nothing when the ladder
  // gave up because the volume is busy. Throws the launch error. Blocks.
  static std::optional<ProcessResult> hdiutilDetach(const std::string& device, bool force,
                                                    const std::vector<MountedFS>& mounts, double fallbackAfter);

  // The wait before the fallback for this detach.
  static double effectiveDelay(bool force, double fallbackAfter, std::optional<WallTime> lastStuck, WallTime now);

  // Runs work once on a new detached thread and waits up to `after` seconds
  // for it; then asks fallback on this thread. After resolvedByFallback or
  // gaveUpBusy the worker is left running and its late result is dropped.
  template <class T>
  static Outcome<T> withFallback(double after, std::function<T()> work, const std::function<FallbackDecision()>& fallback);

  // True when nothing is mounted at the entry's path any more.
  static bool unmountDirectly(const MountedFS& fs, bool force);
  // As above, with a listing already at hand for the mount's owner.
  static bool unmountDirectly(const MountedFS& fs, bool force, const std::vector<ImageEntry>& images);
  // What a direct unmount came to: notPermitted when the kernel refuses this
  // process the unmount (a mount the disk service made for a desktop user).
  enum class DirectUnmount { unmounted, busy, notPermitted };
  static DirectUnmount tryUnmount(const MountedFS& fs, bool force, const std::vector<ImageEntry>& images);

  // True when the helper was ended and the image left the listing in time.
  static bool killImageHelper(const std::string& device, const std::vector<MountedFS>& mounts, double timeout);

  // The images of the disk-image tool's "info -plist", links resolved in
  // their paths; those without a path are left out.
  static std::vector<ImageEntry> parseImages(std::span<const std::uint8_t> infoPlist);
  static std::vector<ImageEntry> imagesOf(const ToolListing::Info& listing);

  // The executable a process runs (/proc/PID/exe); absent when unknown.
  static std::optional<std::string> processPath(std::int32_t pid);

  // Pure parts of the ladder, exposed so their rules are tested by table.
  enum class UnmountPlan { nothingMounted, refuse, unmount };
  // What unmountDirectly does for an entry, given the mount that holds its
  // path (absent: none), the mount's owner and the current user.
  static UnmountPlan planUnmount(const MountedFS& fs, const std::optional<std::string>& resolvedPath,
                                 const std::optional<MountInfo::Entry>& holding, std::uint32_t mountOwner,
                                 std::uint32_t currentUser);
  // The owner of the mount at path as the tool recorded it, else root.
  static std::uint32_t mountOwner(const std::string& resolvedPath, const std::vector<ImageEntry>& images);
  // Every check that must hold before a helper is signalled.
  // command is the process's name as the kernel keeps it (see
  // ProcessHandle::command).
  static bool helperMayBeEnded(std::int32_t helper, const ImageEntry& image, const std::string& device,
                               const std::optional<std::string>& command, std::uint32_t currentUser);
  // Our own images: under the wrapper root, or a drive's container.
  static bool isKavriImage(const std::string& imagePath);
  // Whether a device has gone away; a loop device counts as gone once it is
  // unbound, since its node stays.
  static bool deviceGone(const std::string& device);
};

template <class T>
DetachFallback::Outcome<T> DetachFallback::withFallback(double after, std::function<T()> work,
                                                        const std::function<FallbackDecision()>& fallback) {
  struct ResultBox {
    std::mutex lock;
    std::condition_variable done;
    std::optional<kavri::Outcome<T>> value;
  };
  auto box = std::make_shared<ResultBox>();
  std::thread([box, work = std::move(work)]() mutable {
    auto outcome = kavri::Outcome<T>::capture(work);
    std::lock_guard<std::mutex> guard(box->lock);
    box->value.emplace(std::move(outcome));
    box->done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> guard(box->lock);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(after > 0 ? after : 0));
  if (!box->done.wait_until(guard, deadline, [&] { return box->value.has_value(); })) {
    guard.unlock();
    switch (fallback()) {
      case FallbackDecision::giveUpBusy:
        return Outcome<T>{Outcome<T>::Kind::gaveUpBusy, std::nullopt};
      case FallbackDecision::resolved:
        return Outcome<T>{Outcome<T>::Kind::resolvedByFallback, std::nullopt};
      case FallbackDecision::keepWaiting:
        break;
    }
    guard.lock();
    box->done.wait(guard, [&] { return box->value.has_value(); });
  }
  return Outcome<T>{Outcome<T>::Kind::finished, std::move(box->value)};
}

}  // namespace kavri
