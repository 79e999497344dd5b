// The installed disk-image helper may be run only by members of group kavri
// (root:kavri 0750, since its file capabilities are for them alone): a user
// outside the group is told so, and how to join, before anything starts.
#pragma once

#include <filesystem>

namespace kavri::diskimage {

// Throws, with the words an outsider needs, when this process may not run
// the helper because of its owner and mode.
void requireHelperRunnable(const std::filesystem::path& helper);

}  // namespace kavri::diskimage
