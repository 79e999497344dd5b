/*
 * Turns each disk operation into one argument list and runs it through ProcessRunner, handing back
 * the tool's result untouched. Calls that carry a passphrase, and the detach by image path, go
 * through runWithArgumentsOnInput; the others put their arguments on the command line. Nothing
 * here reads an exit status or keeps state between calls beyond the tool paths, so the order of
 * calls is the caller's to keep.
 */
#include "VolumeKit/DiskTools.hpp"

namespace kavri {

namespace fs = std::filesystem;

// The size is passed in the tool's megabyte notation, so a sizeMB of 512 becomes "512m". The path
// of the new image comes last.
std::vector<std::string> DiskTools::createArguments(const fs::path& at, std::int64_t sizeMB,
                                                    const std::string& volumeName) {
  // Every image passphrase is random key material (VolumeManager::create):
  // the tool is told so and does not stretch it.
  return {"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS", "-stdinpass", "-randompass",
          "-volname", volumeName, "-size", std::to_string(sizeMB) + "m", at.string()};
}

// Options are added in a fixed order with the bundle last: a read-only attach at /m gives "attach
// -stdinpass -plist -noautoopen -readonly -mountpoint /m BUNDLE".
std::vector<std::string> DiskTools::attachArguments(const fs::path& bundle, const AttachOptions& options) {
  std::vector<std::string> arguments{"attach", "-stdinpass", "-plist", "-noautoopen"};
  if (options.readOnly) arguments.emplace_back("-readonly");
  if (options.mountpoint) {
    arguments.emplace_back("-mountpoint");
    arguments.push_back(options.mountpoint->string());
  }
  if (!options.mount) arguments.emplace_back("-nomount");
  arguments.push_back(bundle.string());
  return arguments;
}

ProcessResult DiskTools::create(const fs::path& at, std::int64_t sizeMB, const std::string& volumeName,
                                const SecureBytes& passphrase) const {
  return ProcessRunner::runWithArgumentsOnInput(paths_.hdiutil, createArguments(at, sizeMB, volumeName), passphrase);
}

ProcessResult DiskTools::attach(const fs::path& bundle, const AttachOptions& options,
                                const SecureBytes& passphrase) const {
  return ProcessRunner::runWithArgumentsOnInput(paths_.hdiutil, attachArguments(bundle, options), passphrase);
}

ProcessResult DiskTools::attachNew(const std::string& image, const SecureBytes& passphrase) const {
  return ProcessRunner::runWithArgumentsOnInput(
      paths_.hdiutil, {"attach", "-stdinpass", "-plist", "-nomount", "-noverify", image}, passphrase);
}

ProcessResult DiskTools::detach(const std::string& target, bool force) const {
  std::vector<std::string> arguments{"detach", target};
  if (force) arguments.emplace_back("-force");
  return ProcessRunner::run(paths_.hdiutil, arguments);
}

// No passphrase is handed over here, so the input carries the arguments alone.
ProcessResult DiskTools::detachImage(const std::string& image) const {
  return ProcessRunner::runWithArgumentsOnInput(paths_.hdiutil, {"detach", image, "-force"});
}

ProcessResult DiskTools::info() const { return ProcessRunner::run(paths_.hdiutil, {"info", "-plist"}); }

// With -n the checker answers no to every repair question, so the device is examined and not
// changed. The caller must read the exit status to learn the outcome.
ProcessResult DiskTools::check(const std::string& device) const {
  return ProcessRunner::run(paths_.fsckApfs, {"-n", device});
}

ProcessResult DiskTools::checkLive(const std::string& device) const {
  return ProcessRunner::run(paths_.fsckApfs, {"-n", "-l", device});
}

// With -y every repair question is answered yes, so unlike the two checks above this may write to
// the device.
ProcessResult DiskTools::repair(const std::string& device) const {
  return ProcessRunner::run(paths_.fsckApfs, {"-y", device});
}

ProcessResult DiskTools::diskInfo(const std::string& device) const {
  return ProcessRunner::run(paths_.diskutil, {"info", "-plist", device});
}

// The B suffix makes the number a count of bytes: 1048576 is passed as "1048576B". Don't hand it
// megabytes as create takes them.
ProcessResult DiskTools::resizeContainer(const std::string& container, std::int64_t bytes) const {
  return ProcessRunner::run(paths_.diskutil, {"apfs", "resizeContainer", container, std::to_string(bytes) + "B"});
}

ProcessResult DiskTools::clearPreviewCache() const { return ProcessRunner::run(paths_.qlmanage, {"-r", "cache"}); }

}  // namespace kavri
