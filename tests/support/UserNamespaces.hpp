// Whether the kernel lets a user make a user namespace of their own, as
// sandboxes and rootless containers do without privilege. Some places refuse
// it to everyone, root included: a chroot, a kernel set to allow none, a
// security module's policy. Tests of holders in such namespaces skip there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kavri::test {

// Why the kernel refuses the user a user namespace ("the kernel refuses
// user namespaces here (unshare: Operation not permitted)"), tried in a
// child process that takes the user's ids; absent where it grants one, or
// where the child could not take the ids (the test then fails as it would).
std::optional<std::string> userNamespaceRefused(uid_t uid, gid_t gid);

// The same for this process's own user.
std::optional<std::string> userNamespaceRefused();

}  // namespace kavri::test
