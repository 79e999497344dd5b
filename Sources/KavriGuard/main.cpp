#include "KavriGuard/Guard.hpp"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  const auto status = kavri::runGuard(argc, argv);
  // A detach that had to be abandoned leaves its worker thread running; ending
  // without static destructors keeps it from touching torn-down state.
  std::fflush(nullptr);
  ::_exit(static_cast<int>(status));
}
