// Fatal stops: programming errors and a failing random source end the process
// at once instead of being reported, so no caller can carry on with a bad key.
#pragma once

namespace kavri {

[[noreturn]] void fatalError(const char* what) noexcept;

}  // namespace kavri
