// fsck_apfs: a check of an attached image's container file system, or its
// repair.
//   fsck_apfs -n [-l] [-q] <device>
//   fsck_apfs -y <device>
// where an attached image's bundle may stand for its device.
// -n checks read-only. With the volume mounted (-l, the live check) every
// block of data and metadata is read back and its checksum verified;
// unmounted, the file system's structure is checked. -y repairs the
// unmounted container of an image attached for writing (FileSystemRepair.hpp)
// and checks it again. Exit status 0 when the file system is sound (after
// the repair, for -y), 8 when damage was found (or is left); any other status
// means the check could not run, which says nothing of the file system.
#include <filesystem>
#include <iostream>

#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/listing/DiskInfo.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/common/ToolMain.hpp"
#include "FenwardenCore/ToolContract.hpp"

using namespace kavri::diskimage;

namespace {

constexpr const char* kUsage = "usage: fsck_apfs -n [-l] [-q] <device> | fsck_apfs -y <device>";

}  // namespace

int main(int argc, char** argv) {
  return runTool("fsck_apfs", argc, argv, [](const std::vector<std::string>& arguments) {
    bool readOnly = false;
    bool repair = false;
    std::string target;
    for (const auto& argument : arguments) {
      if (argument == "-n")
        readOnly = true;
      else if (argument == "-y")
        repair = true;
      else if (argument == "-l" || argument == "-q")
        continue;
      else if (!argument.empty() && argument[0] != '-' && target.empty())
        target = argument;
      else
        throw DiskImageError(ErrorKind::usage, kUsage);
    }
    if (readOnly == repair) throw DiskImageError(ErrorKind::usage, "either -n (check) or -y (repair) is needed: " + std::string(kUsage));
    if (target.empty()) throw DiskImageError(ErrorKind::usage, kUsage);
    auto device = resolveDevice(target);
    // An attached image stands for its loop: the name that outlives the loop
    // of an attach that failed, and the one a damaged drive's message gives.
    if (!device) {
      std::error_code error;
      const auto image = std::filesystem::canonical(target, error);
      if (!error)
        for (const auto& attachment : liveAttachments())
          if (attachment.record.imagePath == image.string()) device = attachment.wholeDisk();
    }
    if (!device) throw DiskImageError(ErrorKind::notFound, "Could not find disk: " + target);
    // A whole disk stands for its container.
    std::string checked = *device;
    std::optional<std::filesystem::path> mountPoint;
    if (const auto attachment = attachmentOfDevice(*device); attachment && attachment->container()) {
      checked = attachment->container()->info.name;
      if (!attachment->container()->mountPoints.empty()) mountPoint = attachment->container()->mountPoints.front();
    }
    const auto node = deviceNode(checked);
    const auto check = repair ? toolOps().repairFileSystem(node) : toolOps().checkFileSystem(node, mountPoint);
    std::cout << check.output.out;
    std::cerr << check.output.err;
    switch (check.verdict) {
      case CheckVerdict::sound:
        std::cout << "The volume " << node << (repair ? " was repaired successfully.\n" : " appears to be OK.\n");
        return kavri::ToolContract::status::success;
      case CheckVerdict::damaged:
        std::cout << "The volume " << node << (repair ? " could not be repaired.\n" : " could not be verified completely.\n");
        return kavri::ToolContract::status::damaged;
      case CheckVerdict::notChecked:
        break;
    }
    throw DiskImageError(ErrorKind::failed, "the volume " + node + (repair ? " could not be repaired" : " could not be checked"));
  });
}
