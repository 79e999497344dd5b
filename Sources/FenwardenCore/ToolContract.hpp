// What the disk tools and the programs that run them agree on, in the one
// header both sides compile: why a tool failed (one exit status per kind,
// each listed once with why), the keys of the property lists the tools print
// and of the bundle's Info.plist that the app reads too, and the few words of
// standard error that mean something to a person. A caller tells failures
// apart by status alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kavri::ToolContract {

// Why a tool failed. A tool throws it where the failure happens; its frame
// turns it into the exit status, and the caller reads it back from there.
enum class ErrorKind {
  usage,              // the command line is wrong; nothing was done
  notFound,           // no such image, device or mount
  authentication,     // the passphrase does not open the image
  busy,               // a file system is in use
  invalidImage,       // the bundle is not one this tool can read
  alreadyExists,      // create would overwrite something
  noSpace,            // the data does not fit the requested size
  unsupported,        // an option or value the tool does not offer
  serviceStopped,     // the disk service ended with a call in hand
  serviceMissing,     // the disk service, or the device manager it needs, is not running
  noLoopDevice,       // every loop device is taken
  fileSystemDamaged,  // the drive's file system or key token is damaged
  syncFailed,         // the drive's last changes could not be written back
  awaitingSpace,      // the drive's last changes wait for space on the full disk that holds it
  notPermitted,       // the user may not run the disk-image helper (not in group kavri)
  failed,             // anything else
};

inline constexpr std::array allErrorKinds{
    ErrorKind::usage,          ErrorKind::notFound,       ErrorKind::authentication, ErrorKind::busy,
    ErrorKind::invalidImage,   ErrorKind::alreadyExists,  ErrorKind::noSpace,        ErrorKind::unsupported,
    ErrorKind::serviceStopped, ErrorKind::serviceMissing, ErrorKind::noLoopDevice,   ErrorKind::fileSystemDamaged,
    ErrorKind::syncFailed,     ErrorKind::awaitingSpace,  ErrorKind::notPermitted,   ErrorKind::failed,
};
static_assert(allErrorKinds.size() == static_cast<std::size_t>(ErrorKind::failed) + 1);

// The exit statuses. 1, 2 and fsck's 8 follow the common conventions; the
// others are the errno value that names the kind (EBUSY) or else the
// sysexits value that fits (EX_DATAERR). All stay below 126, which shells
// give to programs that could not run or (128 and above) that a signal ended.
namespace status {

inline constexpr int success = 0;
// Anything that has no status of its own.
inline constexpr int failure = 1;
// The command line could not be understood; nothing was done.
inline constexpr int usage = 2;
// fsck_apfs only, and no failure: the check ran and found damage (the fsck
// convention). A check that could not run ends with another status.
inline constexpr int damaged = 8;
// A file system stayed in use (EBUSY).
inline constexpr int busy = 16;
// create found something at the path already (EEXIST).
inline constexpr int alreadyExists = 17;
// No loop device could be had for the image: every one is taken (ENODEV,
// the status of a device that is not there).
inline constexpr int noLoopDevice = 19;
// The image named is no bundle this tool reads: not a bundle, another
// format, or values out of range (EINVAL).
inline constexpr int invalidImage = 22;
// The data does not fit the size asked for; nothing was changed (ENOSPC).
inline constexpr int noSpace = 28;
// The drive's file system or its key token is damaged: not a wrong
// passphrase and not a busy drive (EX_DATAERR, input data incorrect).
inline constexpr int fileSystemDamaged = 65;
// No such image, device or mount (EX_NOINPUT; ENOENT's 2 is usage's).
inline constexpr int notFound = 66;
// The desktop's disk service ended while a step was in its hands; what it
// had done was undone. Trying again once it runs again may well succeed
// (EX_UNAVAILABLE).
inline constexpr int serviceStopped = 69;
// The disk service (udisksd) or the device manager it waits on
// (systemd-udevd) is not running: nothing was tried.
inline constexpr int serviceMissing = 70;
// detach: the final write-back of a volume failed (EX_IOERR). A normal
// detach then leaves the drive attached and mounted; a forced one has
// ejected it all the same, and what was not written is lost.
inline constexpr int syncFailed = 74;
// detach: the disk that holds the drive is full and the drive's last
// changes wait for space; nothing was lost yet and the drive stays attached
// and mounted. Space freed before the wait runs out keeps them, and the
// detach may then be tried again (EX_TEMPFAIL).
inline constexpr int awaitingSpace = 75;
// The passphrase does not open the image (EX_NOPERM).
inline constexpr int authentication = 77;
// The user may not run the disk-image helper: only members of group kavri
// may, and an administrator adds them (EX_CONFIG: the system is not set up
// for this user yet).
inline constexpr int notPermitted = 78;
// An option or value the tool does not offer (EOPNOTSUPP).
inline constexpr int unsupported = 95;

}  // namespace status

constexpr int statusOf(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::usage: return status::usage;
    case ErrorKind::notFound: return status::notFound;
    case ErrorKind::authentication: return status::authentication;
    case ErrorKind::busy: return status::busy;
    case ErrorKind::invalidImage: return status::invalidImage;
    case ErrorKind::alreadyExists: return status::alreadyExists;
    case ErrorKind::noSpace: return status::noSpace;
    case ErrorKind::unsupported: return status::unsupported;
    case ErrorKind::serviceStopped: return status::serviceStopped;
    case ErrorKind::serviceMissing: return status::serviceMissing;
    case ErrorKind::noLoopDevice: return status::noLoopDevice;
    case ErrorKind::fileSystemDamaged: return status::fileSystemDamaged;
    case ErrorKind::syncFailed: return status::syncFailed;
    case ErrorKind::awaitingSpace: return status::awaitingSpace;
    case ErrorKind::notPermitted: return status::notPermitted;
    case ErrorKind::failed: return status::failure;
  }
  return status::failure;
}

// The kind a failed tool's status stands for; none for success, for
// fsck_apfs's verdict of damage, and for a status no tool of ours gives (a
// signal, a tool that could not start).
constexpr std::optional<ErrorKind> kindOf(int exitStatus) noexcept {
  for (const auto kind : allErrorKinds)
    if (statusOf(kind) == exitStatus) return kind;
  return std::nullopt;
}

// How long a write that the full disk holding a drive refused waits for
// space before it fails, counted from the first refusal: the helper holds
// it that long, and the app tells the user by when to free space.
inline constexpr int spaceWaitSeconds = 60;

// The file, in an attachment's folder under the tools' state folder, where
// the drive's helper records writes the drive's folder refused; the app
// watches for it.
inline constexpr const char* writeTroubleFile = "write-trouble";

// Keys of the property lists the tools print. hdiutil's "attach -plist" and
// "info -plist": per image (info), or for the one attached (attach), its
// entities: the whole disk and each partition.
namespace key {

inline constexpr const char* images = "images";
inline constexpr const char* imagePath = "image-path";
inline constexpr const char* imageType = "image-type";
// The pid of the image's helper process.
inline constexpr const char* helperPid = "hdid-pid";
inline constexpr const char* ownerUid = "owner-uid";
inline constexpr const char* diskimages2 = "diskimages2";
inline constexpr const char* writeable = "writeable";
inline constexpr const char* systemEntities = "system-entities";
inline constexpr const char* devEntry = "dev-entry";
inline constexpr const char* contentHint = "content-hint";
inline constexpr const char* unmappedContentHint = "unmapped-content-hint";
inline constexpr const char* potentiallyMountable = "potentially-mountable";
inline constexpr const char* volumeKind = "volume-kind";
// Only on an entity that is mounted.
inline constexpr const char* mountPoint = "mount-point";
// attach: true when the volume is mounted without its log, so its latest
// changes are not shown (a read-only attach after an unclean detach).
inline constexpr const char* latestChangesHidden = "latest-changes-hidden";
// info: present while the drive's folder refuses the helper's writes:
// "waiting" while they wait for space on the full disk that holds the drive
// (freeing space keeps them), "failed" once one failed and the changes it
// held are lost; with the system's words for the refusal and the time of
// the first one (seconds since the epoch).
inline constexpr const char* writeTrouble = "write-trouble";
inline constexpr const char* writeTroubleError = "write-trouble-error";
inline constexpr const char* writeTroubleSince = "write-trouble-since";
// The errno of that refusal, so a caller tells a full disk from other causes.
inline constexpr const char* writeTroubleErrno = "write-trouble-errno";
// create -plist: the path of the bundle made.
inline constexpr const char* createdPath = "path";

// diskutil's "info -plist" about one device.
inline constexpr const char* deviceIdentifier = "DeviceIdentifier";
inline constexpr const char* deviceNode = "DeviceNode";
inline constexpr const char* wholeDisk = "WholeDisk";
inline constexpr const char* parentWholeDisk = "ParentWholeDisk";
inline constexpr const char* totalSize = "TotalSize";
inline constexpr const char* size = "Size";
inline constexpr const char* writableMedia = "WritableMedia";
inline constexpr const char* content = "Content";
inline constexpr const char* volumeName = "VolumeName";
inline constexpr const char* filesystemType = "FilesystemType";
inline constexpr const char* diskMountPoint = "MountPoint";
inline constexpr const char* partitionOffset = "PartitionMapPartitionOffset";
inline constexpr const char* containerReference = "APFSContainerReference";
inline constexpr const char* physicalStores = "APFSPhysicalStores";
inline constexpr const char* physicalStore = "APFSPhysicalStore";

// The bundle's own Info.plist, a stored format that the app writes too (for
// the wrapper of a decoy drive): the size of each band file and of the whole
// image, in bytes, and the fixed values of the three other keys.
inline constexpr const char* bandSize = "band-size";
inline constexpr const char* bundleSize = "size";
inline constexpr const char* infoVersion = "CFBundleInfoDictionaryVersion";
inline constexpr const char* backingStoreVersion = "bundle-backingstore-version";
inline constexpr const char* bundleType = "diskimage-bundle-type";

}  // namespace key

// The fixed values of the bundle's Info.plist.
namespace bundle {

inline constexpr const char* infoVersion = "6.0";
inline constexpr std::int64_t backingStoreVersion = 1;
inline constexpr const char* type = "com.apple.diskimage.sparsebundle";

}  // namespace bundle

// The content hints: an image's whole disk, and its container partition
// (the one that holds the drive's file system).
namespace hint {

inline constexpr const char* wholeDisk = "GUID_partition_scheme";
inline constexpr const char* container = "EF57347C-0000-11AA-AA11-00306543ECAC";

}  // namespace hint

// Words of standard error. The tools write the first two in the messages of
// the kind they name, for a person reading the log; callers decide by
// status, as words may also quote the system's own. The last is the one
// exception.
namespace words {

inline constexpr const char* authenticationError = "Authentication error";
inline constexpr const char* resourceBusy = "Resource busy";
// diskutil's code in a resize refused because the data does not fit.
inline constexpr const char* noSpaceCode = "-69605";
// fusermount3's own words, passed on by the tools, when /etc/fuse.conf lacks
// the setting the helper's mount needs: the mount fails inside fusermount3,
// and its words are all that says why.
inline constexpr const char* fuseSettingMissing = "user_allow_other";

}  // namespace words

}  // namespace kavri::ToolContract
