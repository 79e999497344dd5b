#include "ProcessHardening.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "DiskImageCore/HelperProtections.hpp"
#include "FenwardenCore/Log.hpp"

namespace kavri::diskimage {

namespace {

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
  rlimit locked{};
  out.unlimitedMemLock = ::getrlimit(RLIMIT_MEMLOCK, &locked) == 0 && locked.rlim_cur == RLIM_INFINITY;
  return out;
}

bool lowerOomScore() {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, "-900", 4) == 4;
  ::close(fd);
  return done;
}

}  // namespace

void hardenProcess() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);

  const auto privileges = currentPrivileges();
  const auto attempt = protectionsToAttempt(privileges);
  HelperProtections had;
  had.lockedMemory = attempt.lockedMemory && ::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0;
  had.ioFlusher = attempt.ioFlusher && ::prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) == 0;
  had.oomProtection = attempt.oomProtection && lowerOomScore();

  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  if (const auto line = missingProtectionsLine(had, privileges)) Log::system("diskimage-helper", *line);
}

}  // namespace kavri::diskimage
