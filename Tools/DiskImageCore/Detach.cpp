#include "DiskImageCore/Detach.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "DiskImageCore/AttachmentStore.hpp"
#include "DiskImageCore/Attachments.hpp"
#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/PrivilegedOps.hpp"
#include "DiskImageCore/ProcessInfo.hpp"
#include "DiskImageCore/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

void unmountVolumes(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops) {
  const auto live = describe(record, readMountTable());
  std::vector<std::string> mountPoints;
  for (const auto& partition : live.partitions)
    mountPoints.insert(mountPoints.end(), partition.mountPoints.begin(), partition.mountPoints.end());
  // Nested mounts first.
  std::sort(mountPoints.begin(), mountPoints.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // A lazy unmount of a volume in use writes nothing back until its last
  // user lets go, and by then the helper is gone: write back everything now,
  // so that a forced detach loses only what is written after it.
  if (mode == DetachMode::force)
    for (const auto& mountPoint : mountPoints) {
      UniqueFd fd(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd) ::syncfs(fd.get());
    }
  for (const auto& mountPoint : mountPoints) {
    if (ops.unmount(mountPoint, mode == DetachMode::force) == PrivilegedOps::Unmount::busy)
      throw DiskImageError(ErrorKind::busy, "couldn't unmount \"" + live.wholeDisk() + "\" - Resource busy");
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

}  // namespace

void detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops) {
  const bool force = mode == DetachMode::force;
  const auto folder = folderOf(record.id);
  const auto imageFile = folder.imageFile().string();
  const bool loopBound = record.loopIndex && loopBackingFile(*record.loopIndex) == imageFile;

  // A stopped helper can never answer the writes that unmounting makes: cut
  // it off first, or the unmount would wait for it for ever.
  if (force) {
    const auto helper = processStatus(record.helperPid);
    if (helper && helper->startTime == record.helperStartTime && (helper->state == 'T' || helper->state == 't'))
      ops.abortServer(folder.server());
  }
  if (loopBound) unmountVolumes(record, mode, ops);
  ops.unmount(folder.privateMount(), true);
  if (loopBound) {
    ops.detachLoop(*record.loopIndex);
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
