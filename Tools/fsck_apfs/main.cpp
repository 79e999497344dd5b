// fsck_apfs: a read-only check of an attached image's container file system.
//   fsck_apfs -n [-l] [-q] <device>
// With the volume mounted (-l, the live check) every block of data and
// metadata is read back and its checksum verified; unmounted, the file
// system's structure is checked. Nothing is ever repaired. Exit status 0 when
// the file system is sound, 8 when damage was found.
#include <iostream>

#include "DiskImageCore/Attachments.hpp"
#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/DiskInfo.hpp"
#include "DiskImageCore/ExitCodes.hpp"
#include "DiskImageCore/PrivilegedOps.hpp"
#include "DiskImageCore/ToolMain.hpp"

using namespace kavri::diskimage;

int main(int argc, char** argv) {
  return runTool("fsck_apfs", argc, argv, [](const std::vector<std::string>& arguments) {
    bool readOnly = false;
    std::string target;
    for (const auto& argument : arguments) {
      if (argument == "-n")
        readOnly = true;
      else if (argument == "-l" || argument == "-q")
        continue;
      else if (!argument.empty() && argument[0] != '-' && target.empty())
        target = argument;
      else
        throw DiskImageError(ErrorKind::usage, "usage: fsck_apfs -n [-l] [-q] <device>");
    }
    if (!readOnly) throw DiskImageError(ErrorKind::unsupported, "only the read-only check (-n) is offered");
    if (target.empty()) throw DiskImageError(ErrorKind::usage, "usage: fsck_apfs -n [-l] [-q] <device>");
    const auto device = resolveDevice(target);
    if (!device) throw DiskImageError(ErrorKind::notFound, "Could not find disk: " + target);
    // A whole disk stands for its container.
    std::string checked = *device;
    std::optional<std::filesystem::path> mountPoint;
    if (const auto attachment = attachmentOfDevice(*device); attachment && attachment->container()) {
      checked = attachment->container()->info.name;
      if (!attachment->container()->mountPoints.empty()) mountPoint = attachment->container()->mountPoints.front();
    }
    const auto result = toolOps().checkFileSystem(deviceNode(checked), mountPoint);
    std::cout << result.out;
    std::cerr << result.err;
    if (result.ok()) {
      std::cout << "The volume " << deviceNode(checked) << " appears to be OK.\n";
      return exitcode::success;
    }
    std::cout << "The volume " << deviceNode(checked) << " could not be verified completely.\n";
    return exitcode::damaged;
  });
}
