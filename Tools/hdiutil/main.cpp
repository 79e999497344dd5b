// hdiutil: creates, attaches, lists and detaches the encrypted sparse-bundle
// images of the drives (the command lines are in HdiutilArguments.hpp).
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "DiskImageCore/attach/Attach.hpp"
#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/attach/CreateImage.hpp"
#include "DiskImageCore/attach/Detach.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/HdiutilArguments.hpp"
#include "DiskImageCore/listing/ImageListing.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/service/ServiceTraces.hpp"
#include "DiskImageCore/attach/StaleAttachments.hpp"
#include "DiskImageCore/common/ToolMain.hpp"
#include "DiskImageCore/listing/UncleanMount.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "SystemKit/PropertyList.hpp"

using namespace kavri::diskimage;
using kavri::Plist;
namespace DetachReportLines = kavri::DetachReportLines;
namespace contract = kavri::ToolContract;

namespace {

// Runs one verb, naming it in the error text as "<verb> failed - <why>".
template <class Body>
int verb(const char* name, Body&& body) {
  const auto began = std::chrono::steady_clock::now();
  try {
    return body();
  } catch (const DiskImageError& error) {
    // A step's own words give its own bound; what the user waited for in
    // all (undoing included) is said too, once it is more than a moment.
    const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string text = std::string(name) + " failed - " + error.what();
    if (waited >= 2.0) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", waited);
      text += " (after " + std::string(seconds) + " s)";
    }
    throw DiskImageError(error.kind(), text);
  }
}

int create(const HdiutilCommand& command) {
  auto& ops = toolOps();
  const auto path = createImage(
      CreateRequest{command.target, command.sizeBytes, command.volumeName, readPassphrase(), command.randomPassphrase}, ops);
  // The bands take space as the drive is written: a drive larger than the
  // disk's free space fills that disk before it fills up itself.
  struct statvfs host {};
  const std::uint64_t sizeBytes = command.sizeBytes;
  if (::statvfs(path.c_str(), &host) == 0)
    if (const std::uint64_t free = std::uint64_t{host.f_bavail} * host.f_frsize; free < sizeBytes)
      std::cerr << "hdiutil: note: the drive (" << sizeBytes / 1000000 << " MB) is larger than the free space on the "
                << "disk that holds it (" << free / 1000000 << " MB): once that disk is full, the drive's writes "
                << "wait for space and then fail" << std::endl;
  if (command.plist)
    std::cout << Plist::array().append(Plist::dict().set(contract::key::createdPath, path.string())).toXml();
  else
    std::cout << "created: " << path.string() << "\n";
  return 0;
}

int attach(const HdiutilCommand& command) {
  auto& ops = toolOps();
  collectStale(ops);
  AttachRequest request{command.target, readPassphrase(), command.readOnly, command.mount, std::nullopt};
  if (command.mountPoint) request.mountPoint = *command.mountPoint;
  const auto attachment = attachImage(request, ops);
  const bool hidden = latestChangesHidden(attachment);
  if (hidden) std::cerr << "hdiutil: " << kLatestChangesHiddenText << "\n";
  if (command.plist) {
    std::cout << attachPlist(attachment, hidden);
  } else {
    std::cout << deviceNode(attachment.wholeDisk()) << "\t" << contract::hint::wholeDisk << "\t\n";
    for (const auto& partition : attachment.partitions)
      std::cout << partition.node() << "\t" << contract::hint::container << "\t"
                << (partition.mountPoints.empty() ? "" : partition.mountPoints.front()) << "\n";
  }
  return 0;
}

int detach(const HdiutilCommand& command) {
  auto& ops = toolOps();
  const auto found = findRecord(command.target);
  if (!found) throw DiskImageError(ErrorKind::notFound, "No such file or directory");
  // Another tool at work on the image keeps a normal detach out for a while
  // only; a forced one then goes ahead without the lock, so that a detach
  // stuck on the image never holds off the one meant to end it.
  const auto lock = ImageLock::acquireWithin(found->imagePath, std::chrono::seconds(3));
  if (!lock && !command.force)
    throw DiskImageError(ErrorKind::busy, "couldn't eject \"" + (found->loopIndex ? loopName(*found->loopIndex) : command.target) +
                                              "\" - " + contract::words::resourceBusy +
                                              " (another tool is at work on the image)");
  const auto record = loadRecord(found->id);
  if (!record) throw DiskImageError(ErrorKind::notFound, "No such file or directory");
  // The disk service waits for udev to show each step it takes; without
  // the device manager those events never come and each wait runs out.
  if (ops.picksMountPoints() && !deviceManagerRunning())
    std::cerr << "hdiutil: note: the device manager (systemd-udevd) is not running: the disk service waits up to "
              << kServiceDeviceEventWait.count() << " s for device events that will not come before it ejects the drive"
              << std::endl;
  // Whom the detach ended and what still holds the drive, for the caller
  // to name: printed whether the detach succeeds or fails.
  DetachReportLines::Report said;
  DetachOutcome outcome;
  try {
    outcome = detachRecord(*record, command.force ? DetachMode::force : DetachMode::normal, ops, said);
  } catch (...) {
    std::cout << DetachReportLines::format(said) << std::flush;
    throw;
  }
  std::cout << DetachReportLines::format(said);
  const auto name = record->loopIndex ? loopName(*record->loopIndex) : command.target;
  // Ejected, yet not a success: what the drive's programs last wrote is lost.
  if (outcome.unwritten) {
    std::cerr << "hdiutil: \"" << name << "\" ejected, but the drive's last changes could not be written ("
              << *outcome.unwritten << ")" << std::endl;
    return contract::status::syncFailed;
  }
  std::cout << "\"" << name << "\" ejected.\n";
  return 0;
}

int info(const HdiutilCommand& command) {
  collectStale(toolOps());
  const auto attachments = listedAttachments();
  std::cout << (command.plist ? infoPlist(attachments) : infoText(attachments));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("hdiutil", argc, argv, [](const std::vector<std::string>& arguments) {
    const auto command = parseHdiutil(arguments);
    switch (command.verb) {
      case HdiutilCommand::Verb::create:
        return verb("create", [&] { return create(command); });
      case HdiutilCommand::Verb::attach:
        return verb("attach", [&] { return attach(command); });
      case HdiutilCommand::Verb::detach:
        return verb("detach", [&] { return detach(command); });
      case HdiutilCommand::Verb::info:
        return verb("info", [&] { return info(command); });
    }
    return 1;
  });
}
