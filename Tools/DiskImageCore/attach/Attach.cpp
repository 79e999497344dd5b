#include "DiskImageCore/attach/Attach.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/service/BlockDevices.hpp"
#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/common/Command.hpp"
#include "DiskImageCore/bundle/ContainerTableFile.hpp"
#include "DiskImageCore/attach/Detach.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/FileIO.hpp"
#include "DiskImageCore/routes/FileSystemRepair.hpp"
#include "DiskImageCore/helper/HelperLauncher.hpp"
#include "DiskImageCore/attach/MountPointChoice.hpp"
#include "DiskImageCore/common/Paths.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/attach/StaleAttachments.hpp"
#include "DiskImageCore/bundle/Superblock.hpp"
#include "DiskImageCore/bundle/TokenCopies.hpp"
#include "FenwardenCore/DeviceHolders.hpp"
#include "SystemKit/SharedPaths.hpp"

namespace kavri::diskimage {

namespace {

using namespace std::chrono_literals;

std::string resolveImage(const std::filesystem::path& image) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(image, error);
  if (error || !std::filesystem::is_directory(resolved)) throw DiskImageError(ErrorKind::notFound, "No such file or directory");
  return resolved.string();
}

bool isMountPoint(const std::filesystem::path& path, const std::vector<MountInfo::Entry>& mounts) {
  for (const auto& mount : mounts)
    if (mount.mountPoint == path.string()) return true;
  return false;
}

// Creates the folder and any missing parents, remembering each one made.
void makeFolders(const std::filesystem::path& path, std::vector<std::string>& made) {
  std::vector<std::filesystem::path> missing;
  for (auto at = path; !at.empty() && !std::filesystem::exists(at); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) throwSystemError("cannot create " + it->string(), errno);
    made.push_back(it->string());
  }
}

// What of an attach is still there: each loop over its image, with the
// mounts of its file system; nullopt when nothing is.
std::optional<std::string> leftBehind(const AttachmentRecord& record) {
  const auto mounts = MountInfo::read();
  std::string out;
  for (const int index : loopsReading(folderOf(record.id).imageFile().string())) {
    const auto node = "/dev/" + loopName(index);
    out += (out.empty() ? "" : "; ") + ("attached at " + node);
    for (const auto& mount : mounts)
      if (mount.root == "/" && (mount.source == node || mount.source.rfind(node + "p", 0) == 0))
        out += ", mounted at " + mount.mountPoint;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Undoes a half-done attach and rethrows the failure that ended it. An undo
// that could not finish (the disk service stayed away) is never passed off
// as nothing done: the failure says what is still there, and how to take
// it off. A loop the service made and forgot before it recorded whose it is
// stays bound for the administrator to free: the undo has then stopped the
// drive serving, and its own words name the loop and the command.
[[noreturn]] void abandonAndRethrow(const AttachmentRecord& record, PrivilegedOps& ops) {
  DetachReportLines::Report said;
  std::string undoFailure;
  try {
    detachRecord(record, DetachMode::force, ops, said);
  } catch (const std::exception& error) {
    undoFailure = error.what();
  }
  const auto left = leftBehind(record);
  if (!left) throw;
  std::string why;
  try {
    throw;
  } catch (const std::exception& error) {
    why = error.what();
  }
  // The detach's words start with the drive it could not eject, which the
  // attach's own words already name.
  if (const auto reason = undoFailure.find("\" - "); reason != std::string::npos)
    undoFailure.erase(0, reason + 4);
  // The record keeps no loop found by the path it prints (another user's
  // may print it too): once the administrator has freed it, the owner's
  // detach, or the next tool's look for stale drives, ends the helper.
  const bool onlyTheAdministrator = said.sealed && !undoFailure.empty();
  const auto howToTakeOff = onlyTheAdministrator
                                ? " and serves nothing more: " + undoFailure
                                : " (eject it with: hdiutil detach " + shellQuoted(record.imagePath) + ")";
  throw DiskImageError(ErrorKind::failed,
                       why + "; and the drive could not be taken off again: it is still " + *left + howToTakeOff);
}

// The kernel adds partition nodes as the table is read; wait for them briefly.
LiveAttachment waitForContainer(const AttachmentRecord& record) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto attachment = describe(record, MountInfo::read());
    const auto* container = attachment.container();
    if (container && std::filesystem::exists(container->node())) return attachment;
    if (std::chrono::steady_clock::now() >= deadline)
      throw DiskImageError(ErrorKind::invalidImage, "the image holds no partition to mount");
    std::this_thread::sleep_for(10ms);
  }
}

LiveAttachment attachLocked(const std::string& image, const ImageKey& key, bool readOnly, bool newTable,
                            PrivilegedOps& ops) {
  AttachmentRecord record;
  record.id = newAttachmentId();
  record.imagePath = image;
  record.ownerUid = ::getuid();
  record.readOnly = readOnly;
  saveRecord(record);
  const auto folder = folderOf(record.id);
  try {
    if (::mkdir(folder.server().c_str(), 0700) != 0) throwSystemError("cannot create " + folder.server().string(), errno);
    const auto helper = startHelper(image, folder.server(), readOnly, key);
    record.helperPid = helper.pid;
    record.helperStartTime = helper.startTime;
    saveRecord(record);
    if (newTable) writeContainerTable(folder.imageFile(), std::filesystem::file_size(folder.imageFile()));
    record.loopIndex = ops.attachLoop(folder.imageFile(), readOnly);
    record.loopSequence = loopSequence(*record.loopIndex);
    saveRecord(record);
    return waitForContainer(record);
  } catch (...) {
    abandonAndRethrow(record, ops);
  }
}

// An attach for writing also mends the token's copies; a read-only one
// changes nothing in the bundle.
ImageKey openImage(const std::string& image, const SecureBytes& passphrase, bool readOnly) {
  const BundlePaths bundle{image};
  readBundleInfo(bundle);  // refuses a folder that is no bundle before the slow key derivation
  return openBundleToken(bundle, passphrase, !readOnly).key;
}

// A damaged file system fails the mount in words of the kernel or the disk
// service that name no damage (an unknown file system, a missing interface);
// the check of the unmounted container names it.
void mountOrExplain(LiveAttachment& attachment, const std::optional<std::filesystem::path>& mountPoint,
                    PrivilegedOps& ops) {
  try {
    mountContainer(attachment, mountPoint, ops);
  } catch (const DiskImageError& error) {
    if (error.kind() == ErrorKind::usage || error.kind() == ErrorKind::busy) throw;
    throwIfDamaged(attachment, ops);
    throw;
  }
}

// The file system's device numbers, kept in the record for a detach that
// no longer finds it in any mount table.
void noteVolumeDevices(LiveAttachment& attachment) {
  auto& record = attachment.record;
  const auto before = record.volumeDevices.size();
  for (const auto& mount : MountInfo::read())
    for (const auto& partition : attachment.partitions)
      if (mount.source == partition.node() && mount.root == "/")
        for (const auto& device : DeviceHolders::devicesOf(mount.mountPoint, mount.mountId, {mount.major, mount.minor}))
          if (std::find(record.volumeDevices.begin(), record.volumeDevices.end(), std::pair{device.major, device.minor}) ==
              record.volumeDevices.end())
            record.volumeDevices.emplace_back(device.major, device.minor);
  if (record.volumeDevices.size() != before) saveRecord(record);
}

}  // namespace

void mountContainer(LiveAttachment& attachment, const std::optional<std::filesystem::path>& mountPoint,
                    PrivilegedOps& ops) {
  const auto* container = attachment.container();
  if (container == nullptr) throw DiskImageError(ErrorKind::invalidImage, "the image holds no partition to mount");
  if (ops.picksMountPoints()) {
    // A folder asked for is refused there.
    ops.mount(container->node(), mountPoint, attachment.record.readOnly);
    attachment = describe(attachment.record, MountInfo::read());
    noteVolumeDevices(attachment);
    return;
  }
  std::filesystem::path target;
  // Two images attached at once, both named alike, would otherwise both
  // pick the same free folder and mount one over the other. The choice and
  // the mount happen under one lock per volumes folder, taken after the
  // image's own lock (every attach takes them in that order).
  std::optional<ImageLock> choosing;
  if (!mountPoint) choosing.emplace(ImageLock::acquire(SharedPaths::volumesFolder(attachment.record.ownerUid).string() + "/"));
  const auto mounts = MountInfo::read();
  if (mountPoint) {
    // Checked where it leads: a link to another volume's mount point must
    // not pass for a free folder.
    std::error_code error;
    target = std::filesystem::weakly_canonical(std::filesystem::absolute(*mountPoint), error);
    if (error) throw DiskImageError(ErrorKind::failed, "cannot resolve the mount point " + mountPoint->string() + ": " + error.message());
    if (isMountPoint(target, mounts)) throw DiskImageError(ErrorKind::failed, target.string() + " is in use already");
  } else {
    const auto superblock = readSuperblock(container->node());
    const auto label = superblock ? superblock->label : std::string();
    // The volumes folder itself stays when the volume goes: another attach
    // may be making its own mount point in it at that very moment.
    const auto volumes = SharedPaths::volumesFolder(attachment.record.ownerUid);
    std::vector<std::string> kept;
    makeFolders(volumes, kept);
    target = chooseMountPoint(volumes, label, [&](const std::filesystem::path& path) {
      std::error_code error;
      return !std::filesystem::exists(path, error) ||
             (std::filesystem::is_directory(path, error) && std::filesystem::is_empty(path, error) &&
              !isMountPoint(path, mounts));
    });
  }
  auto& record = attachment.record;
  const auto before = record.madeMountFolders.size();
  makeFolders(target, record.madeMountFolders);
  if (record.madeMountFolders.size() != before) saveRecord(record);
  ops.mount(container->node(), target, record.readOnly);
  attachment = describe(record, MountInfo::read());
  noteVolumeDevices(attachment);
}

LiveAttachment attachNew(const std::filesystem::path& image, const ImageKey& key, PrivilegedOps& ops) {
  return attachLocked(resolveImage(image), key, false, true, ops);
}

LiveAttachment attachImage(const AttachRequest& request, PrivilegedOps& ops) {
  const auto image = resolveImage(request.image);
  const auto key = openImage(image, request.passphrase, request.readOnly);
  const auto lock = ImageLock::acquire(image);
  collectStale(ops, image);
  for (auto& existing : liveAttachments()) {
    if (existing.record.imagePath != image) continue;
    const bool mounted = existing.container() && !existing.container()->mountPoints.empty();
    if (request.mount && !mounted) mountOrExplain(existing, request.mountPoint, ops);
    return existing;
  }
  auto attachment = attachLocked(image, key, request.readOnly, false, ops);
  if (request.mount) {
    try {
      mountOrExplain(attachment, request.mountPoint, ops);
    } catch (...) {
      abandonAndRethrow(attachment.record, ops);
    }
  }
  return attachment;
}

}  // namespace kavri::diskimage
