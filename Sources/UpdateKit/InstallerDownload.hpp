// Downloads a release's installer into the Downloads folder and keeps it only
// when it is exactly what the signed manifest describes.
//
// The body is streamed into "<name>.download", counted and hashed as it
// arrives (never held whole, never read twice), synced, checked, and then
// moved to its final name without ever replacing a file there.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "FenwardenCore/UpdateManifest.hpp"
#include "UpdateKit/InstallerChecks.hpp"
#include "UpdateKit/Transfer.hpp"
#include "UpdateKit/UpdateBuild.hpp"

namespace kavri::InstallerDownload {

inline constexpr std::size_t streamBufferBytes = 65536;

struct Setup {
  std::function<std::filesystem::path()> downloadsDirectory;
  PackageIdentity identity;
  std::filesystem::path dpkgDeb = InstallerChecks::dpkgDeb;
};

// Called with each new whole percentage, from the download's own thread.
using Progress = std::function<void(int percent)>;

// Blocks until the installer is in place; answers its path. Throws
// DownloadFailed, or passes on TransferError / TransferCancelled unchanged.
// Whatever it throws, no temporary or rejected file of this download is left.
std::filesystem::path downloadAndVerify(const UpdateInfo& info, const Transfer& transfer, const Setup& setup,
                                        const Progress& progress, const std::atomic<bool>* cancel);

// Marks a file as downloaded from `source` (the freedesktop origin-URL
// attribute). Errors are ignored: not every file system keeps user attributes.
void markQuarantined(const std::filesystem::path& file, const std::string& source);

}  // namespace kavri::InstallerDownload
