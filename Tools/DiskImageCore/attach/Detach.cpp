#include "DiskImageCore/attach/Detach.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/FileIO.hpp"
#include "DiskImageCore/helper/HelperProbe.hpp"
#include "DiskImageCore/helper/HelperProtocol.hpp"
#include "DiskImageCore/routes/PrivilegedOps.hpp"
#include "DiskImageCore/common/ProcessInfo.hpp"
#include "DiskImageCore/attach/VolumeHolders.hpp"
#include "DiskImageCore/helper/WriteTrouble.hpp"
#include "FenwardenCore/ClockTime.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/ProcessHandle.hpp"
#include "SystemKit/UniqueFd.hpp"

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
// How long a loop may take to come free once its file systems are gone: at
// once, mostly; the bound only keeps a loop held elsewhere from holding the
// detach up.
constexpr std::chrono::milliseconds kLoopReleaseWait = 10000ms;

// Waits until the process ends, at most limit, and reaps it when it was our
// own child (the tool that started it is still running).
bool ended(const ProcessHandle& process, std::chrono::milliseconds limit) {
  if (!process.waitForExit(std::max(limit, std::chrono::milliseconds(0)))) return false;
  ::waitpid(process.pid(), nullptr, WNOHANG);
  return true;
}

// True once the loop no longer holds the binding the record names.
bool waitForLoopRelease(const AttachmentRecord& record, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!recordedLoopBound(record)) return true;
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
// Signals go through handles taken before each process is checked, so a
// process id handed out again meanwhile is never signalled. Adds to ended
// each process that took a signal of ours and is gone: those, and no one
// that ended by itself before, the detach may say it closed.
void endHolders(const std::vector<Holder>& holders, std::vector<DetachReportLines::Holder>& closed) {
  std::vector<std::pair<ProcessHandle, const Holder*>> targets;
  for (const auto& holder : holders) {
    if (holder.asking) continue;
    auto handle = ProcessHandle::open(holder.pid);
    if (!handle || !processAlive(holder.pid, holder.startTime)) continue;
    if (!handle->signal(SIGTERM)) continue;
    targets.emplace_back(std::move(*handle), &holder);
  }
  const auto waitAll = [&](std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::erase_if(targets, [&](const auto& target) {
      if (!ended(target.first, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
        return false;
      closed.push_back({DetachReportLines::Kind::process, target.second->pid, target.second->command});
      return true;
    });
  };
  waitAll(kHolderGrace);
  for (const auto& target : targets) target.first.signal(SIGKILL);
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

// The file systems of the image's volumes as every namespace knows them:
// their device numbers, and the peer groups of our mounts, whose copies
// elsewhere go with our unmount.
struct VolumeDevices {
  std::vector<DeviceHolders::Device> devices;
  std::vector<long> ourGroups;
  std::vector<DeviceHolders::Folder> ourFolders;
};

// Whether a btrfs (mounted or only kept by its readers) has the loop open.
bool btrfsLivesOn(const std::string& loop) {
  std::error_code error;
  for (const auto& fs : std::filesystem::directory_iterator("/sys/fs/btrfs", error))
    if (std::filesystem::exists(fs.path() / "devices" / loop, error)) return true;
  return false;
}

VolumeDevices devicesOfVolumes(const std::vector<MountInfo::Entry>& mounts, const LiveAttachment& live) {
  VolumeDevices out;
  for (const auto& mount : mounts)
    for (const auto& device : DeviceHolders::devicesOf(mount.mountPoint, mount.mountId, {mount.major, mount.minor}))
      if (std::find(out.devices.begin(), out.devices.end(), device) == out.devices.end()) out.devices.push_back(device);
  // A volume no longer mounted here (an earlier forced detach got that
  // far) may still be mounted in another namespace, from its partition.
  std::vector<std::string> nodes;
  for (const auto& partition : live.partitions) nodes.push_back(partition.node());
  for (const auto& device : DeviceHolders::devicesMountedFrom(nodes))
    if (std::find(out.devices.begin(), out.devices.end(), device) == out.devices.end()) out.devices.push_back(device);
  // And one that no table shows at all (lazily unmounted) while its
  // readers still hold it: only while a btrfs still lives on the loop, so
  // that numbers the kernel handed out again since name nothing else.
  const bool heldOnLoop = out.devices.empty() && live.loopIndex >= 0 && btrfsLivesOn(live.wholeDisk());
  for (const auto& [major, minor] : heldOnLoop ? live.record.volumeDevices : decltype(live.record.volumeDevices){})
    out.devices.push_back(DeviceHolders::Device{major, minor});
  std::ifstream table("/proc/self/mountinfo");
  std::ostringstream text;
  text << table.rdbuf();
  out.ourGroups = DeviceHolders::peerGroups(text.str(), out.devices);
  out.ourFolders = DeviceHolders::foldersOf(text.str(), out.devices);
  return out;
}

// Writes back what the volumes hold, before anything else, so that a drive
// whose last changes cannot be written (its bands sit on a full disk) is
// seen as such. Returns why the first failed, if one did.
std::optional<std::string> syncVolumes(const std::vector<MountInfo::Entry>& mounts) {
  std::optional<std::string> failure;
  for (const auto& mount : mounts) {
    UniqueFd fd(::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statx status {};
    if (!fd || ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
        static_cast<long>(status.stx_mnt_id) != mount.mountId)
      continue;
    if (::syncfs(fd.get()) != 0 && !failure) failure = errnoText(errno);
  }
  return failure;
}

// Why the drive's last changes are lost, in words that name the real cause:
// the helper's record when it has one, else what the write-back answered.
std::string lossCause(const std::optional<WriteTrouble>& trouble, const std::optional<std::string>& syncError) {
  if (!trouble || trouble->state != WriteTrouble::State::failed)
    return syncError ? *syncError : "the drive's file system stopped writing";
  const auto what = errnoText(trouble->error);
  const auto when = clockTime(trouble->since);
  return lackOfSpace(trouble->error) ? "the disk that holds the drive ran out of space at " + when + ": " + what
                                     : "the drive's folder refused its writes at " + when + ": " + what;
}

// A normal detach that finds changes lost stops once, while the drive is
// still mounted: what programs hold open may still be read. Only may: the
// drive's file system, once its write-back failed, answers EIO for every
// read that needs one of the blocks it could not write and that memory no
// longer holds, saved files included. What was saved is on the disk all
// the same, and the drive opens with it next time.
std::string lostChangesText(const std::string& name, const std::string& cause) {
  return "couldn't eject \"" + name + "\" - the drive's last changes could not be written (" + cause +
         "); the changes not yet saved then are lost, and what was saved before stays on the drive. Files still "
         "open on the drive may still be readable: copy them out first, then eject it again";
}

std::string awaitingSpaceText(const std::string& name, const WriteTrouble& trouble) {
  return "couldn't eject \"" + name + "\" - the disk that holds the drive is full (" + errnoText(trouble.error) +
         "): the drive's last changes have waited for space since " + clockTime(trouble.since) +
         "; free space on that disk within a minute of then, then eject it again";
}

// Ends every process that holds a volume, in any namespace, for a few
// rounds while new ones appear (a shell may start a command in its folder
// between the listing and its end), and unmounts the busy volumes again
// after each. Returns the volumes still busy.
std::vector<MountInfo::Entry> endHoldersAndUnmount(std::vector<MountInfo::Entry> busy, const VolumeDevices& volumes,
                                                   PrivilegedOps& ops, DetachReportLines::Report& said) {
  for (int round = 0; round < kHolderRounds; ++round) {
    const auto holders = findHolders(volumes.devices, volumes.ourGroups, volumes.ourFolders);
    const bool anyoneToEnd = std::any_of(holders.begin(), holders.end(), [](const Holder& h) { return !h.asking; });
    if (anyoneToEnd) endHolders(holders, said.ended);
    // Tried once more even when no one was ended: the last holder may have
    // ended on its own since the previous try.
    std::erase_if(busy, [&](const auto& mount) { return unmountOnceFree(mount, ops) != PrivilegedOps::Unmount::busy; });
    if (!anyoneToEnd) break;
  }
  return busy;
}

// "(held by 1234 sleep)", or "" when nothing holds the volumes; the
// program asking for the detach is named too when it holds one. A copy of
// a mount in another namespace counts, unless it sits where our mount does:
// removing the mount's folder, which follows our unmount, takes it away.
// stuck: the volumes stay busy or the loop stays held, so what the search
// cannot see is named too, as far as it can be known. What is named is
// what the detach reports as holding the drive.
std::string heldBy(const VolumeDevices& volumes, DetachReportLines::Report& said, bool stuck) {
  said.holds.clear();
  for (auto& holder : findHolders(volumes.devices, volumes.ourGroups, volumes.ourFolders))
    said.holds.push_back({DetachReportLines::Kind::process, holder.pid, holder.command});
  if (stuck)
    for (auto& holder : unseenHolders(volumes.devices, !said.holds.empty())) said.holds.push_back(std::move(holder));
  std::string text;
  for (const auto& holder : said.holds) {
    if (!text.empty()) text += ", ";
    if (holder.pid > 0) text += std::to_string(holder.pid) + " ";
    text += DetachReportLines::describe(holder);
  }
  return text.empty() ? "" : " (held by " + text + ")";
}

// Unmounts the image's volumes here. Normal: any process of any namespace
// that holds one makes the detach fail busy, before anything is touched.
// Forced: the holders are ended. Returns why the first write-back failed,
// for a forced detach that went on regardless.
// helperServes: the image's helper runs and answers, so a write-back can
// reach the bands.
std::optional<std::string> unmountVolumes(const AttachmentRecord& record, DetachMode mode, const VolumeDevices& volumes,
                                          bool helperServes, PrivilegedOps& ops, DetachReportLines::Report& said) {
  const auto live = describe(record, {});
  const auto mounts = mountsOf(record);
  const auto busyError = [&](const std::string& why) {
    return DiskImageError(ErrorKind::busy,
                          "couldn't unmount \"" + live.wholeDisk() + "\" - " + ToolContract::words::resourceBusy + why);
  };
  const auto folder = folderOf(record.id);
  // Without its helper the drive writes nothing back: what it had not
  // written was lost when the helper went, and a sync would only say EIO.
  const auto syncError = helperServes ? syncVolumes(mounts) : std::nullopt;
  const auto trouble = readWriteTrouble(folder);
  const bool lost = syncError || (trouble && trouble->state == WriteTrouble::State::failed);
  const auto kept = folder.unwritten();
  // Told once: the detach after the user copied out what they could goes on.
  std::optional<std::string> unwritten = readLine(kept);
  if (lost && !unwritten) {
    unwritten = lossCause(trouble, syncError);
    try {
      writeFileAtomically(kept, *unwritten, 0600);
    } catch (const std::exception&) {
      // Then only this detach can tell.
    }
    if (mode == DetachMode::normal)
      throw DiskImageError(ErrorKind::syncFailed, lostChangesText(live.wholeDisk(), *unwritten));
  }
  // A holder in a namespace of its own does not keep our unmount busy, yet
  // it keeps the volume, and the loop, alive: it is asked about first,
  // while everything is still as it was, and so is a bind copy of the
  // mount elsewhere in such a namespace.
  if (mode == DetachMode::normal)
    if (const auto held = heldBy(volumes, said, false); !held.empty()) throw busyError(held);
  // Never lazily: a file system unmounted lazily stays readable through
  // every descriptor, working folder and mapping still on it, which is no
  // lock at all. Forced, the holders are ended instead and the unmount tried
  // again; what still holds the volume then makes the detach fail.
  std::vector<MountInfo::Entry> busy;
  for (const auto& mount : mounts) {
    const auto result = ops.unmountMount(mount.mountPoint, mount.mountId, false);
    if (result == PrivilegedOps::Unmount::busy) {
      if (mode == DetachMode::normal) throw busyError(heldBy(volumes, said, true));
      busy.push_back(mount);
    }
    if (result == PrivilegedOps::Unmount::covered && mode == DetachMode::normal)
      throw busyError(" (" + mount.mountPoint + " has another file system mounted over it)");
  }
  if (mode == DetachMode::force && !endHoldersAndUnmount(busy, volumes, ops, said).empty())
    throw busyError(heldBy(volumes, said, true));
  return unwritten;
}

// Ends a helper: SIGTERM, then after the grace time a cut connection and
// SIGKILL. Returns whether it is gone.
bool stopHelper(pid_t pid, std::uint64_t startTime, const std::filesystem::path& serverMount, int graceMilliseconds,
                PrivilegedOps& ops) {
  // Signals go through a handle taken before the process is checked, so a
  // process id that the system hands out again is never signalled.
  const auto helper = ProcessHandle::open(pid);
  if (!helper || !processAlive(pid, startTime)) return true;
  helper->signal(SIGTERM);
  if (ended(*helper, std::chrono::milliseconds(graceMilliseconds))) return true;
  ops.abortServer(serverMount);
  helper->signal(SIGKILL);
  return ended(*helper, 5000ms);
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

// Tells the image's helper to serve nothing more and wipe its key, and
// checks that it did: a read of the image then fails. A helper that is gone
// serves nothing either.
bool sealHelper(const AttachmentRecord& record, const AttachmentFolder& folder) {
  const auto helper = ProcessHandle::open(record.helperPid);
  if (!helper || !processAlive(record.helperPid, record.helperStartTime)) return true;
  if (!helper->signal(helperprotocol::kSealSignal)) return false;
  const auto deadline = Clock::now() + 5s;
  do {
    if (helperRefusesReads(folder.imageFile(), kAnswerLimit)) return true;
    if (!helper->running()) return true;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return false;
}

void killHelper(pid_t pid, std::uint64_t startTime) {
  const auto helper = ProcessHandle::open(pid);
  if (!helper || !processAlive(pid, startTime)) return;
  helper->signal(SIGKILL);
  ended(*helper, 5000ms);
}

}  // namespace

DetachOutcome detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops) {
  DetachReportLines::Report said;
  return detachRecord(record, mode, ops, said);
}

DetachOutcome detachRecord(const AttachmentRecord& record, DetachMode mode, PrivilegedOps& ops,
                           DetachReportLines::Report& said) {
  const bool force = mode == DetachMode::force;
  const auto folder = folderOf(record.id);
  const auto imageFile = folder.imageFile().string();
  const bool loopBound = recordedLoopBound(record);
  const auto name = record.loopIndex ? loopName(*record.loopIndex) : record.imagePath;

  // Unmounting writes through the helper, and a helper that does not answer
  // would hold the unmount, and this tool, in the kernel for good. A normal
  // detach then gives up as busy, touching nothing; a forced one cuts the
  // helper's connection and ends it before the loop device is touched.
  const bool helperAlive = processAlive(record.helperPid, record.helperStartTime);
  // Writes the full disk refused still wait for space: freeing some keeps
  // them, where a write-back now would only wait out their time (and the
  // helper, busy with them, may answer nothing else meanwhile).
  if (const auto trouble = readWriteTrouble(folder);
      !force && helperAlive && trouble && trouble->state == WriteTrouble::State::waiting)
    throw DiskImageError(ErrorKind::awaitingSpace, awaitingSpaceText(name, *trouble));
  const bool helperServes = helperAlive && helperAnswersNow(record, folder, force, ops);
  if (helperAlive && !helperServes) {
    if (!force)
      throw DiskImageError(ErrorKind::busy, "couldn't eject \"" + name + "\" - " + ToolContract::words::resourceBusy +
                                                " (the image's helper does not answer)");
    killHelper(record.helperPid, record.helperStartTime);
  }
  DetachOutcome outcome;
  VolumeDevices volumes;
  // A forced detach that cannot take the drive down still takes away what
  // the holders it could not end have not read yet: the helper serves
  // nothing more. The holders keep what they read, the page cache's copy
  // included, until they end.
  const auto sealOnBusy = [&](auto&& step) {
    try {
      return step();
    } catch (const DiskImageError& error) {
      if (force && error.kind() == ErrorKind::busy) said.sealed = sealHelper(record, folder);
      throw;
    }
  };
  // A loop only the administrator may free still reads the image: a forced
  // detach has the helper serve nothing more, and the answer names the loop.
  const auto letLoopGo = [&](int index) {
    try {
      ops.detachLoop(index);
    } catch (const DiskImageError& error) {
      if (force) said.sealed = sealHelper(record, folder);
      throw DiskImageError(error.kind(), "couldn't eject \"" + name + "\" - " + error.what());
    }
  };
  if (loopBound) {
    volumes = devicesOfVolumes(mountsOf(record), describe(record, {}));
    outcome.unwritten =
        sealOnBusy([&] { return unmountVolumes(record, mode, volumes, helperServes, ops, said); });
    // Removing a mount's folder takes the copies of the mount that other
    // namespaces hold away with it (those that nothing uses go at once), so
    // they are removed before the loop is waited for.
    for (auto it = record.madeMountFolders.rbegin(); it != record.madeMountFolders.rend(); ++it) ::rmdir(it->c_str());
  }
  ops.unmount(folder.privateMount(), true);
  if (loopBound) {
    // Another detach that went on without the lock may have let the loop go,
    // and another image may have it now.
    if (recordedLoopBound(record)) letLoopGo(*record.loopIndex);
    // The loop goes once the last user of its file systems lets go. A
    // process that holds one here was ended or made the detach fail, but a
    // namespace of its own may keep a copy of a mount, and with it the
    // loop: its processes are ended too when forced. The detach is done only
    // once the loop is free; until then the image stays attached, helper
    // and all, and the failure names what holds it.
    bool released = waitForLoopRelease(record, kLoopReleaseWait);
    if (!released && force) {
      endHoldersAndUnmount({}, volumes, ops, said);
      released = waitForLoopRelease(record, kLoopReleaseWait);
    }
    if (!released)
      sealOnBusy([&]() -> int {
        throw DiskImageError(ErrorKind::busy, "couldn't eject \"" + name + "\" - " +
                                                  ToolContract::words::resourceBusy + heldBy(volumes, said, true));
      });
  }
  // A loop the record does not name (the service made it and the attach
  // ended before writing it down) goes before the helper too: a helper that
  // ends under a loop leaves it reading a file that no longer answers, where
  // no detach finds it again. Until it goes, the helper and the record stay
  // for the next try. Only then is it looked for by the path it prints: a
  // loop the attach recorded is the only one it made, and any other loop
  // printing that path is someone else's.
  for (const int index : record.loopSequence ? std::vector<int>{} : loopsReading(imageFile)) {
    auto found = record;
    found.loopIndex = index;
    found.loopSequence = loopSequence(index);
    letLoopGo(index);
    if (!waitForLoopRelease(found, kLoopReleaseWait))
      sealOnBusy([&]() -> int {
        throw DiskImageError(ErrorKind::busy, "couldn't eject \"" + name + "\" - " +
                                                  ToolContract::words::resourceBusy + " (" + loopName(index) +
                                                  " still reads the image)");
      });
  }
  if (!stopHelper(record.helperPid, record.helperStartTime, folder.server(), force ? 1500 : 10000, ops))
    throw DiskImageError(ErrorKind::failed, "couldn't eject \"" + name + "\" - the image's helper did not end");
  // A helper that died leaves its mount behind, dead but in the way.
  ops.unmount(folder.server(), true);
  for (auto it = record.madeMountFolders.rbegin(); it != record.madeMountFolders.rend(); ++it) ::rmdir(it->c_str());
  removeAttachmentFolder(record.id);
  return outcome;
}

}  // namespace kavri::diskimage
