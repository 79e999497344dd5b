// The frame of every tool's main(): one place that turns a DiskImageError
// into "<tool>: <words>" on standard error and its exit status.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::diskimage {

// A tool run with the single argument "-stdinargs" reads its arguments from
// standard input first (FenwardenCore/ToolArguments.hpp).
int runTool(std::string_view name, int argc, char** argv,
            const std::function<int(const std::vector<std::string>& arguments)>& body);

// The passphrase of -stdinpass: standard input up to its end or a NUL byte,
// exactly as given. Throws usage when it is empty.
SecureBytes readPassphrase();

}  // namespace kavri::diskimage
