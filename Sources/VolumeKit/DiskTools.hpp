// The disk tools as the volume layer runs them: one function per verb, each
// spelling its command line once, the tools found in the table of
// ToolPaths.hpp, the one file that names them.
//
// Every run blocks until the tool has exited; a tool that cannot start
// throws (std::system_error), one that fails answers its status and output,
// which the caller reads (ToolContract.hpp). A secret reaches a tool only on
// its standard input. The disk-image tool takes its arguments there too
// wherever they name an image or whether it is read-only, which other users
// could read on a command line; its listing and its detach of a device keep
// theirs on the command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri {

class DiskTools {
 public:
  // The tools as they are when it is made: a run on another thread later
  // still finds the same ones.
  explicit DiskTools(ToolPaths paths = ToolPaths::current()) : paths_(std::move(paths)) {}

  struct AttachOptions {
    std::optional<std::filesystem::path> mountpoint;
    bool readOnly = false;
    // false: attached without mounting, for a check or a repair first.
    bool mount = true;
  };

  // The disk-image tool (hdiutil).
  // A new encrypted image of sizeMB, formatted, with the passphrase after its
  // arguments on standard input.
  ProcessResult create(const std::filesystem::path& at, std::int64_t sizeMB, const std::string& volumeName,
                       const SecureBytes& passphrase) const;
  // Answers "attach -plist" (ToolListing.hpp).
  ProcessResult attach(const std::filesystem::path& bundle, const AttachOptions& options,
                       const SecureBytes& passphrase) const;
  // An image just made, attached unmounted and unverified to be measured.
  ProcessResult attachNew(const std::string& image, const SecureBytes& passphrase) const;
  // A device or a mount of an image, by its name.
  ProcessResult detach(const std::string& target, bool force) const;
  // An image by its path, forced: whatever loop it has by now goes.
  ProcessResult detachImage(const std::string& image) const;
  // Answers "info -plist" (ToolListing.hpp).
  ProcessResult info() const;

  // The file system check (fsck_apfs): status success, ToolContract's
  // damaged, or a check that could not run.
  ProcessResult check(const std::string& device) const;
  // The same on a mounted volume.
  ProcessResult checkLive(const std::string& device) const;
  ProcessResult repair(const std::string& device) const;

  // The disk utility (diskutil): what it knows of a device, as a property
  // list, and a container resized to a size in bytes.
  ProcessResult diskInfo(const std::string& device) const;
  ProcessResult resizeContainer(const std::string& container, std::int64_t bytes) const;

  // The preview tool (qlmanage): drops its thumbnail cache.
  ProcessResult clearPreviewCache() const;

  // The argument lists, exposed so they are tested by table.
  static std::vector<std::string> createArguments(const std::filesystem::path& at, std::int64_t sizeMB,
                                                  const std::string& volumeName);
  static std::vector<std::string> attachArguments(const std::filesystem::path& bundle, const AttachOptions& options);

 private:
  ToolPaths paths_;
};

}  // namespace kavri
