// Which of its protections the image helper can have, given the privileges
// it runs with. Started by root it has them all; started by a desktop user it
// has what the file capabilities of its program give it. Locked memory is
// what holds a secret (the key and its cipher state), a small fixed amount
// within a budget, locked before the helper drops every capability: never
// its I/O buffers nor all of its memory, which would let one user lock
// megabytes for every helper they can mount.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kavri::diskimage {

struct ProcessPrivileges {
  bool lockMemory = false;        // CAP_IPC_LOCK effective
  bool sysResource = false;       // CAP_SYS_RESOURCE effective
  bool lockLimitFits = false;     // RLIMIT_MEMLOCK holds what is to be locked
};

struct HelperProtections {
  bool lockedMemory = false;   // the key and its cipher state
  bool oomProtection = false;  // a low OOM score
  bool ioFlusher = false;      // PR_SET_IO_FLUSHER

  bool operator==(const HelperProtections&) const = default;
};

// The most the helper locks: its key and cipher state, with room to spare; a
// helper whose secrets would need more locks none of them.
inline constexpr std::size_t kLockedMemoryBudget = std::size_t{4} << 20;

HelperProtections protectionsToAttempt(const ProcessPrivileges& privileges);

// The journal line naming the protections the helper runs without and the
// capabilities it lacked for them; nothing when it has them all.
std::optional<std::string> missingProtectionsLine(const HelperProtections& had, const ProcessPrivileges& privileges);

}  // namespace kavri::diskimage
