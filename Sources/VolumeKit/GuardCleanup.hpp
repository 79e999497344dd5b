// What the guard program needs once the application has gone: the shared
// lock files, the test for a drive container, the query whether a new
// application instance is running, and the clean-up loop that force-detaches
// every image of ours until none is left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "VolumeKit/MountedFS.hpp"
#include "VolumeKit/VaultContainer.hpp"

namespace kavri {

struct GuardCleanup {
  static constexpr double retryInitialDelay = 1.0;
  static constexpr double retryMaxDelay = 30.0;
  // Between the two empty listings that end the clean-up.
  static constexpr double emptyRecheckDelay = 3.0;

  // One image to detach: its whole disk and its mounted file systems.
  struct Target {
    std::string device;
    std::vector<MountedFS> mounts;
    bool operator==(const Target&) const = default;
  };

  // product folder + ".kavri-guard.lock", held by the guard for its life.
  static std::filesystem::path lockURL();
  // The same folder + ".kavri-single-instance.lock", held by the application
  // for its life as a whole-file write lock on its open file description
  // (fcntl F_OFD_SETLK, F_WRLCK), which the query below sees.
  static std::filesystem::path appInstanceLockURL();

  // True while another process holds a record lock on the file that
  // conflicts with a whole-file write lock (fcntl F_GETLK). Locks of this
  // process itself, and flock locks, are not seen: the application must use
  // the record-lock family. Never ask from the process that holds the lock:
  // closing the descriptor the query opened releases every record lock that
  // process holds on the file.
  static bool appIsRunning(const std::filesystem::path& lockURL);

  // The images of the listing that are ours: attached by ownerUID (the tools
  // run as root, so the listing holds every user's images) and either under
  // the wrapper root or a drive container. An image without an owner is
  // nobody's to eject.
  using ContainerTest = std::function<bool(const std::filesystem::path&)>;
  static std::vector<Target> detachTargets(std::span<const std::uint8_t> fromInfoPlist,
                                           const std::filesystem::path& wrapperRoot, std::uint32_t ownerUID,
                                           const ContainerTest& isVaultContainer = VaultContainer::isVaultContainer);
  static std::vector<std::string> targets(std::span<const std::uint8_t> fromInfoPlist,
                                          const std::filesystem::path& wrapperRoot, std::uint32_t ownerUID,
                                          const ContainerTest& isVaultContainer = VaultContainer::isVaultContainer);

  // Force-detaches every image of ours (attached by this process's user),
  // pausing 1, 2, 4 … 30 seconds between passes, until two listings
  // emptyRecheckDelay apart hold none (an attach under way when the
  // application went completes in between) or shouldContinue answers false;
  // then removes the stale wrappers and resets the thumbnail cache. Never
  // fails; blocks.
  static void run(const std::function<bool()>& shouldContinue);

  // The pause and the detach step of run(), replaceable by tests so the
  // back-off is checked without waiting for it; and which containers count
  // as drives (empty: isVaultContainer), so a test acts on its own alone.
  struct Hooks {
    std::function<void(double seconds)> sleep;
    std::function<void(const Target&)> detach;
    ContainerTest isVaultContainer;
  };
  static void run(const std::function<bool()>& shouldContinue, const Hooks& hooks);
};

}  // namespace kavri
