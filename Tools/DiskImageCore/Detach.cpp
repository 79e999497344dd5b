#include "DiskImageCore/Detach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "DiskImageCore/AttachmentStore.hpp"
#include "DiskImageCore/Attachments.hpp"
#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/HelperProbe.hpp"
#include "DiskImageCore/PrivilegedOps.hpp"
#include "DiskImageCore/ProcessInfo.hpp"
#include "DiskImageCore/UniqueFd.hpp"
#include "DiskImageCore/VolumeHolders.hpp"
#include "FenwardenCore/MountInfo.hpp"

namespace kavri::diskimage {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the processes that hold a volume get to end on SIGTERM, how long
// SIGKILL then gets, and how long the volume may take to come free after.
constexpr std::chrono::milliseconds kHolderGrace = 1000ms;
constexpr std::chrono::milliseconds kHolderKillWait = 1000ms;
constexpr std::chrono::milliseconds kFreeWait = 500ms;
constexpr int kHolderRounds = 3;

// Waits until the process behind pidfd ends; false when it still runs at the
// deadline.
bool waitForExit(int pidfd, pid_t pid, int milliseconds) {
  pollfd watch{pidfd, POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = ::poll(&watch, 1, static_cast<int>(std::max<long>(left, 0)));
    if (ready > 0) break;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
  // Our own child (the tool that started it is still running): reap it.
  ::waitpid(pid, nullptr, WNOHANG);
  return true;
}

// True once the loop no longer reads from the image's file.
bool waitForLoopRelease(int index, const std::string& imageFile, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto backing = loopBackingFile(index);
    if (!backing || *backing != imageFile) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The image's own mounts, deepest first, by mount id: whatever else may now
// sit at one of their paths is never touched.
std::vector<MountInfo::Entry> mountsOf(const AttachmentRecord& record) {
  const auto live = describe(record, {});
  std::vector<MountInfo::Entry> out;
  for (auto& mount : MountInfo::read())
    for (const auto& partition : live.partitions)
      if (mount.source == partition.node() && mount.root == "/") out.push_back(mount);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.mountPoint.size() > b.mountPoint.size(); });
  return out;
}

// Ends the processes that hold a volume: SIGTERM, and SIGKILL for those
// still running after the grace time (an interactive shell ignores SIGTERM).
// Signals go through pidfds taken before each process is checked, so a
// process id handed out again meanwhile is never signalled.
void endHolders(const std::vector<Holder>& holders) {
  struct Holding {
    UniqueFd pidfd;
    pid_t pid;
  };
  std::vector<Holding> targets;
  for (const auto& holder : holders) {
    if (holder.asking) continue;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, holder.pid, 0)));
    if (!pidfd || !processAlive(holder.pid, holder.startTime)) continue;
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
    targets.push_back({std::move(pidfd), holder.pid});
  }
  const auto waitAll = [&](std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::erase_if(targets, [&](const Holding& target) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      return waitForExit(target.pidfd.get(), target.pid, static_cast<int>(std::max<long>(left, 0)));
    });
  };
  waitAll(kHolderGrace);
  for (const auto& target : targets) ::syscall(SYS_pidfd_send_signal, target.pidfd.get(), SIGKILL, nullptr, 0);
  waitAll(kHolderKillWait);
}

// A volume that was busy, unmounted again once its holders are gone; they
// let go as they exit, so the unmount is tried for a moment.
PrivilegedOps::Unmount unmountOnceFree(const MountInfo::Entry& mount, PrivilegedOps& ops) {
  const auto deadline = Clock::now() + kFreeWait;
  for (;;) {
    const auto result = ops.unmountMount(mount.mountPoint, mount.mountId, false);
    if (result != PrivilegedOps::Unmount::busy || Clock::now() >= deadline) return result;
    std::this_thread::sleep_for(50ms);
  }
}

void unmountVolumes(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops) {
  const auto live = describe(record, {});
  const auto mounts = mountsOf(record);
  const auto busyError = [&](const std::string& why) {
    return DiskImageError(ErrorKind::busy, "couldn't unmount \"" + live.wholeDisk() + "\" - Resource busy" + why);
  };
  // Written back before any holder is ended, so that ending them loses only
  // what they had not handed to the file system yet.
  if (mode == DetachMode::force)
    for (const auto& mount : mounts) {
      UniqueFd fd(::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct statx status {};
      if (fd && ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 &&
          static_cast<long>(status.stx_mnt_id) == mount.mountId)
        ::syncfs(fd.get());
    }
  // Never lazily: a file system unmounted lazily stays readable through
  // every descriptor, working folder and mapping still on it, which is no
  // lock at all. Forced, the holders are ended instead and the unmount tried
  // again; what still holds the volume then makes the detach fail.
  std::vector<MountInfo::Entry> busy;
  for (const auto& mount : mounts) {
    const auto result = ops.unmountMount(mount.mountPoint, mount.mountId, false);
    if (result == PrivilegedOps::Unmount::busy) {
      if (mode == DetachMode::normal) throw busyError("");
      busy.push_back(mount);
    }
    if (result == PrivilegedOps::Unmount::covered && mode == DetachMode::normal)
      throw busyError(" (" + mount.mountPoint + " has another file system mounted over it)");
  }
  const auto holdersOf = [&] {
    std::vector<HeldMount> held;
    for (const auto& mount : busy) held.push_back({mount.mountId, mount.major, mount.minor});
    return findHolders(held);
  };
  // A holder may start another process on the volume between the listing
  // and its end (a shell running a command in its folder), so the listing is
  // taken again for a few rounds while it still finds someone to end.
  // A round that finds no one to end still tries the unmount once more: the
  // last holder may have ended on its own since the previous try.
  for (int round = 0; round < kHolderRounds && !busy.empty(); ++round) {
    const auto holders = holdersOf();
    const bool anyoneToEnd = std::any_of(holders.begin(), holders.end(), [](const Holder& h) { return !h.asking; });
    if (anyoneToEnd) endHolders(holders);
    std::erase_if(busy, [&](const auto& mount) { return unmountOnceFree(mount, ops) != PrivilegedOps::Unmount::busy; });
    if (!anyoneToEnd) break;
  }
  if (!busy.empty()) {
    const auto left = holdersOf();
    throw busyError(left.empty() ? "" : " (held by " + describeHolders(left) + ")");
  }
  for (const auto& partition : live.partitions) ops.forgetFileSystem(partition.node());
}

// Ends a helper: SIGTERM, then after the grace time a cut connection and
// SIGKILL. Returns whether it is gone.
bool stopHelper(pid_t pid, std::uint64_t startTime, const std::filesystem::path& serverMount, int graceMilliseconds,
                PrivilegedOps& ops) {
  // Signals go through a pidfd taken before the process is checked, so a
  // process id that the system hands out again is never signalled.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd || !processAlive(pid, startTime)) return true;
  const auto signal = [&](int number) { ::syscall(SYS_pidfd_send_signal, pidfd.get(), number, nullptr, 0); };
  signal(SIGTERM);
  if (waitForExit(pidfd.get(), pid, graceMilliseconds)) return true;
  ops.abortServer(serverMount);
  signal(SIGKILL);
  return waitForExit(pidfd.get(), pid, 5000);
}

// How long a helper may take to answer one small read before a detach takes
// it for one that no longer answers.
constexpr auto kAnswerLimit = 2s;

bool helperAnswersNow(const AttachmentRecord& record, const AttachmentFolder& folder, bool force, PrivilegedOps& ops) {
  // A stopped helper answers nothing: no need to wait to know it.
  const auto helper = processStatus(record.helperPid);
  const bool stopped = helper && (helper->state == 'T' || helper->state == 't');
  // Forced, the connection is cut while the read still waits: that ends it.
  const auto cut = [&] {
    if (force) ops.abortServer(folder.server());
  };
  if (stopped) {
    cut();
    return false;
  }
  return helperAnswers(folder.imageFile(), kAnswerLimit, cut);
}

void killHelper(pid_t pid, std::uint64_t startTime) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd || !processAlive(pid, startTime)) return;
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  waitForExit(pidfd.get(), pid, 5000);
}

}  // namespace

void detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops) {
  const bool force = mode == DetachMode::force;
  const auto folder = folderOf(record.id);
  const auto imageFile = folder.imageFile().string();
  const bool loopBound = record.loopIndex && loopBackingFile(*record.loopIndex) == imageFile;

  // Unmounting writes through the helper, and a helper that does not answer
  // would hold the unmount, and this tool, in the kernel for good. A normal
  // detach then gives up as busy, touching nothing; a forced one cuts the
  // helper's connection and ends it before the loop device is touched.
  if (processAlive(record.helperPid, record.helperStartTime) && !helperAnswersNow(record, folder, force, ops)) {
    if (!force)
      throw DiskImageError(ErrorKind::busy, "couldn't eject \"" + (record.loopIndex ? loopName(*record.loopIndex) : record.imagePath) +
                                                "\" - Resource busy (the image's helper does not answer)");
    killHelper(record.helperPid, record.helperStartTime);
  }
  if (loopBound) unmountVolumes(record, mode, ops);
  ops.unmount(folder.privateMount(), true);
  if (loopBound) {
    // Another detach that went on without the lock may have let the loop go,
    // and another image may have it now.
    if (loopBackingFile(*record.loopIndex) == imageFile) ops.detachLoop(*record.loopIndex);
    // A normal detach found every volume unmounted, so only a process with
    // the device itself open can hold the loop; that is a busy disk too.
    // Forced, a volume still in use keeps the loop until its user lets go;
    // waiting longer would not change that, so the helper is ended soon.
    if (!waitForLoopRelease(*record.loopIndex, imageFile, force ? 1s : 10s) && !force)
      throw DiskImageError(ErrorKind::busy, "couldn't eject \"" + loopName(*record.loopIndex) + "\" - Resource busy");
  }
  stopHelper(record.helperPid, record.helperStartTime, folder.server(), force ? 1500 : 10000, ops);
  // A helper that died leaves its mount behind, dead but in the way.
  ops.unmount(folder.server(), true);
  for (auto it = record.madeMountFolders.rbegin(); it != record.madeMountFolders.rend(); ++it) ::rmdir(it->c_str());
  removeAttachmentFolder(record.id);
}

}  // namespace kavri::diskimage
