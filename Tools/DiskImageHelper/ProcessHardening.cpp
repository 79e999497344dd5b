#include "ProcessHardening.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "FenwardenCore/LockedMemory.hpp"
#include "FenwardenCore/Log.hpp"

namespace kavri::diskimage {

namespace {

// What the cipher heap and the key need locked: the key lives in the
// process's secure heap, locked at start within any lock limit.
bool lockLimitHolds(std::size_t bytes) {
  rlimit locked{};
  return ::getrlimit(RLIMIT_MEMLOCK, &locked) == 0 &&
         (locked.rlim_cur == RLIM_INFINITY || locked.rlim_cur >= bytes + LockedMemory::arenaSize);
}

// The installed helper's file capabilities are permitted, not effective: a
// program whose effective bit is set but which can't get every capability
// the file names (a container's bounding set lacks some) is not run at all.
// So the helper raises what it was given itself.
ProcessPrivileges currentPrivileges() {
  ProcessPrivileges out;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) == 0) {
    for (const unsigned capability : {CAP_IPC_LOCK, CAP_SYS_RESOURCE})
      data[CAP_TO_INDEX(capability)].effective |= data[CAP_TO_INDEX(capability)].permitted & CAP_TO_MASK(capability);
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    (void)::syscall(SYS_capset, &header, data);
    if (::syscall(SYS_capget, &header, data) != 0) return out;
    const auto effective = [&](unsigned capability) {
      return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
    };
    out.lockMemory = effective(CAP_IPC_LOCK);
    out.sysResource = effective(CAP_SYS_RESOURCE);
  }
  return out;
}

// The main thread's heap as it is now: where the workers' cipher contexts,
// and so the expanded key, were made. Nothing when it cannot be read.
struct Region {
  void* start = nullptr;
  std::size_t size = 0;
};
Region mainHeap() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (!line.ends_with("[heap]")) continue;
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) != 2 || to <= from) return {};
    return {reinterpret_cast<void*>(from), static_cast<std::size_t>(to - from)};
  }
  return {};
}

bool lowerOomScore() {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "-900", 4) == 4;
  ::close(fd);
  return done;
}

}  // namespace

Hardening hardenProcess() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);

  Hardening out;
  out.privileges = currentPrivileges();
  const auto attempt = protectionsToAttempt(out.privileges);
  out.had.ioFlusher = attempt.ioFlusher && ::prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) == 0;
  out.had.oomProtection = attempt.oomProtection && lowerOomScore();

  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return out;
}

void lockSecrets(Hardening& hardening) {
  const auto heap = mainHeap();
  const std::size_t wanted = heap.size + LockedMemory::arenaSize;
  hardening.privileges.lockLimitFits = lockLimitHolds(heap.size);
  hardening.had.lockedMemory = wanted <= kLockedMemoryBudget &&
                               protectionsToAttempt(hardening.privileges).lockedMemory &&
                               (heap.size == 0 || ::mlock(heap.start, heap.size) == 0);
}

void dropPrivileges(const Hardening& hardening) {
  // The two the program's file names; a helper root started keeps the rest,
  // which its own mount and unmount need.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  bool dropped = ::syscall(SYS_capget, &header, data) == 0;
  for (const unsigned capability : {CAP_IPC_LOCK, CAP_SYS_RESOURCE}) {
    auto& set = data[CAP_TO_INDEX(capability)];
    set.effective &= ~CAP_TO_MASK(capability);
    set.permitted &= ~CAP_TO_MASK(capability);
    set.inheritable &= ~CAP_TO_MASK(capability);
  }
  header = {_LINUX_CAPABILITY_VERSION_3, 0};
  dropped = dropped && ::syscall(SYS_capset, &header, data) == 0;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (!dropped) Log::system("diskimage-helper", "could not drop its capabilities");
  if (const auto line = missingProtectionsLine(hardening.had, hardening.privileges))
    Log::system("diskimage-helper", *line);
}

}  // namespace kavri::diskimage
