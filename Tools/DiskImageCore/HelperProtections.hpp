// Which of its protections the image helper can have, given the privileges
// it runs with. Started by root it has them all; started by a desktop user it
// has what the file capabilities of its program give it, and an attempt
// without the privilege would fail or, for locked memory, make every later
// allocation of the process fail once the user's small lock limit is used up.
#pragma once

#include <optional>
#include <string>

namespace kavri::diskimage {

struct ProcessPrivileges {
  bool lockMemory = false;        // CAP_IPC_LOCK effective
  bool sysResource = false;       // CAP_SYS_RESOURCE effective
  bool unlimitedMemLock = false;  // RLIMIT_MEMLOCK is unlimited
};

struct HelperProtections {
  bool lockedMemory = false;   // mlockall of all present and future pages
  bool oomProtection = false;  // a low OOM score
  bool ioFlusher = false;      // PR_SET_IO_FLUSHER

  bool operator==(const HelperProtections&) const = default;
};

HelperProtections protectionsToAttempt(const ProcessPrivileges& privileges);

// The journal line naming the protections the helper runs without and the
// capabilities it lacked for them; nothing when it has them all.
std::optional<std::string> missingProtectionsLine(const HelperProtections& had, const ProcessPrivileges& privileges);

}  // namespace kavri::diskimage
