// Where the tools keep their state and find each other.
#pragma once

#include <filesystem>

namespace kavri::diskimage {

// The folder of attachment records, one sub-folder per attached image, kept
// in the run-time folder (SharedPaths::runtimeFolder) so that a restart
// forgets them with the devices.
std::filesystem::path stateRoot();
// The folder holding the running tool; its siblings are the other tools.
std::filesystem::path toolFolder();
std::filesystem::path helperExecutable();

}  // namespace kavri::diskimage
