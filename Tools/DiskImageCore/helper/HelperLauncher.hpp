// Starts the helper process of one attachment and waits until its file
// system serves the image.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "DiskImageCore/bundle/Token.hpp"

namespace kavri::diskimage {

struct HelperProcess {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
};

// The key goes to the helper's standard input; its standard streams are
// otherwise the null device, so that nothing of the caller's (such as a pipe
// that the caller's caller reads to its end) stays open in it. Throws failed
// with the helper's own words when it does not come up.
HelperProcess startHelper(const std::filesystem::path& bundle, const std::filesystem::path& serverMount, bool readOnly,
                          const ImageKey& key);
// As above, with the helper program at that path rather than beside the tool.
HelperProcess startHelper(const std::filesystem::path& helper, const std::filesystem::path& bundle,
                          const std::filesystem::path& serverMount, bool readOnly, const ImageKey& key);

// Tells every helper this process started that its attach is complete. A
// helper not told by the time the tool ends (the tool was killed partway, or
// failed) ends itself.
void confirmStartedHelpers() noexcept;

}  // namespace kavri::diskimage
