// Where the tools keep their state and find each other.
#pragma once

#include <filesystem>

namespace kavri::diskimage {

// The folder of attachment records, one sub-folder per attached image, kept
// in the run-time folder so that a restart forgets them with the devices:
// the system's for root, the user's own ($XDG_RUNTIME_DIR) for anyone else.
std::filesystem::path stateRoot();
// The folder holding the running tool; its siblings are the other tools.
std::filesystem::path toolFolder();
std::filesystem::path helperExecutable();

}  // namespace kavri::diskimage
