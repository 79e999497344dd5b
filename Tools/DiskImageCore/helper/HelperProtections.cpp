/*
 * Works out from the privileges which protections are worth trying, and afterwards puts into one
 * line those that are absent.
 */
#include "DiskImageCore/helper/HelperProtections.hpp"

namespace kavri::diskimage {

HelperProtections protectionsToAttempt(const ProcessPrivileges& privileges) {
  return {privileges.lockMemory || privileges.lockLimitFits, privileges.sysResource, privileges.sysResource};
}

std::optional<std::string> missingProtectionsLine(const HelperProtections& had, const ProcessPrivileges& privileges) {
  std::string missing;
  const auto add = [](std::string& list, const char* item, const char* separator) {
    if (!list.empty()) list += separator;
    list += item;
  };
  if (!had.lockedMemory) add(missing, "locked memory", ", ");
  if (!had.oomProtection) add(missing, "OOM protection", ", ");
  if (!had.ioFlusher) add(missing, "I/O-flusher status", ", ");
  if (missing.empty()) return std::nullopt;

  std::string capabilities;
  // A capability is named just where its lack explains the loss: if the lock limit fits and
  // locking still failed, cap_ipc_lock is left out. With no privileges and no protection but the
  // OOM one, the line ends "(missing capabilities cap_ipc_lock,cap_sys_resource)".
  if (!had.lockedMemory && !privileges.lockMemory && !privileges.lockLimitFits) add(capabilities, "cap_ipc_lock", ",");
  if ((!had.oomProtection || !had.ioFlusher) && !privileges.sysResource) add(capabilities, "cap_sys_resource", ",");
  std::string line = "running without " + missing;
  if (!capabilities.empty()) line += " (missing capabilities " + capabilities + ")";
  return line;
}

}  // namespace kavri::diskimage
