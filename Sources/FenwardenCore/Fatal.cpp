/*
 * Prints the reason to standard error, then aborts without unwinding the stack.
 */
#include "FenwardenCore/Fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace kavri {

void fatalError(const char* what) noexcept {
  std::fprintf(stderr, "[KAVRI] fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kavri
