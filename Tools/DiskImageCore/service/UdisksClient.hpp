// The desktop's disk service (udisks2) over the system bus: loop devices
// over a byte range of a file the caller opened, btrfs formatting, mounting
// where the service chooses, unmounting and deleting the loop. polkit
// decides what the calling user may do; nothing here needs root.
//
// Every call is bounded: a service that does not answer within the time-out
// fails that step, so a stuck udisksd never hangs a tool or the guard. The
// bound is longer than the service's own waits (a new loop waits up to 10 s
// for udev, a mount or format runs past a busy udev), so a slow service is
// not mistaken for a stuck one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "SystemKit/SdBus.hpp"

namespace kavri::diskimage {

inline constexpr std::chrono::milliseconds kUdisksCallTimeout{30000};

// A refusal or failure of one call, with the D-Bus error's name
// (org.freedesktop.UDisks2.Error.NotAuthorized..., or
// org.freedesktop.DBus.Error.NoReply when it timed out).
class UdisksError : public DiskImageError {
 public:
  UdisksError(ErrorKind kind, const std::string& message, std::string name)
      : DiskImageError(kind, message), name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }
  bool notAuthorized() const;
  // The call got no answer: the bound passed, or the service ended first.
  bool timedOut() const;
  // The service ended before it answered, or was not running at all: what it
  // may have done meanwhile is for the caller to find.
  bool serviceGone() const;

 private:
  std::string name_;
};

struct LoopRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // bytes from offset; the kernel refuses I/O past it
  bool readOnly = false;
};

// What the service records of a loop: who set it up (0 when nobody it knows
// of: root, or a loop it forgot) and the file it noted at its last look.
struct LoopRecord {
  std::uint32_t setupByUid = 0;
  std::string backingFile;
};

struct MountMode {
  bool readOnly = false;
  // For a btrfs that was not detached cleanly and is mounted read-only: its
  // log is not replayed (the service allows this option only when the
  // system's mount-options file lists it).
  bool skipLogReplay = false;
};

class UdisksClient {
 public:
  // The system bus; throws failed when it cannot be reached.
  explicit UdisksClient(std::chrono::milliseconds timeout = kUdisksCallTimeout);
  // Another bus and service name, for tests.
  UdisksClient(SdBus::Bus bus, std::string service, std::chrono::milliseconds timeout);

  // Returns the object path of the new loop's block device. The loop never
  // gets kernel partitions. Asked again, a few times, while the service
  // answers that every free loop it tried was taken first.
  std::string loopSetup(int fd, const LoopRange& range);
  // "/dev/loopN" of a block object.
  std::string deviceOf(const std::string& block);
  // A new btrfs whose top folder belongs to the caller alone.
  void formatBtrfs(const std::string& block, const std::string& label);
  // Mounts nosuid,nodev (and ro) and returns the folder the service chose.
  std::filesystem::path mount(const std::string& block, const MountMode& mode);
  void unmount(const std::string& block, bool force);
  void deleteLoop(const std::string& block);
  // Has the kernel free the loop by itself once its last opener closes it:
  // asked once its file system holds it open, or the next probe frees it.
  void setAutoclear(const std::string& block, bool clear = true);
  LoopRecord loopRecord(const std::string& block);
  // Waits until the object shows the interface: the service adds a loop's
  // file system only once it has seen udev's probe of the new loop, which a
  // busy or restarted udevd may hand it well after LoopSetup answered.
  // False when it does not within the limit.
  bool waitForInterface(const std::string& object, const std::string& interface, std::chrono::milliseconds limit);
  // Waits until the service runs (again); false when it does not within
  // the limit. Where the bus starts it on demand, it does so now.
  bool waitForService(std::chrono::milliseconds limit);
  // A LoopSetup that got no answer within the bound stays asked on this
  // connection: a service that stalled after taking it up may still make the
  // loop. Waits until it answers, or ends, or the limit passes; true when
  // it is done with the call, so that whatever it made is there to be found.
  // True at once when no call is left unanswered.
  bool awaitLateAnswer(std::chrono::milliseconds limit);

  // Told, once a call or a wait for the service has lasted `after`, how
  // many seconds more at most it waits. By default, after two seconds, a
  // line on standard output (FenwardenCore/ServiceWaitLines.hpp) that the
  // app reads as the tool runs and shows.
  using SlowCallSink = std::function<void(int secondsLeft)>;
  void tellSlowCalls(std::chrono::milliseconds after, SlowCallSink tell);

  struct PendingCall;

 private:
  SdBus::Message newCall(const std::string& path, const char* interface, const char* method);
  SdBus::Message call(SdBus::Message& message, const char* step, std::chrono::milliseconds timeout);
  // LoopSetup's call, whose failure for want of a free loop is told apart.
  SdBus::Message callLoopSetup(SdBus::Message& message, const char* step);
  // Runs the bus until the pending call is answered (1) or the deadline
  // passes (0); a negative errno when the connection fails.
  int runUntilAnswered(std::chrono::steady_clock::time_point deadline);

  SdBus::Bus bus_;
  std::string service_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<PendingCall> pending_;
  std::chrono::milliseconds tellAfter_;
  SlowCallSink tellSlow_;
};

}  // namespace kavri::diskimage
