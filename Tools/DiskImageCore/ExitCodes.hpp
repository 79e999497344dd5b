// The tools' exit statuses now live with the rest of their contract with the
// callers; this name stays for includes not moved yet.
#pragma once

#include "FenwardenCore/ToolContract.hpp"

namespace kavri::diskimage {

namespace exitcode = ToolContract::status;

}  // namespace kavri::diskimage
