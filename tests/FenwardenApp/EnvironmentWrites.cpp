#include "EnvironmentWrites.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> writes{0};

bool isActivationToken(const char* name, std::size_t length) {
  static constexpr char watched[] = "XDG_ACTIVATION_TOKEN";
  return length == sizeof watched - 1 && std::strncmp(name, watched, length) == 0;
}

template <typename Function>
Function next(const char* symbol) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, symbol));
}

}  // namespace

// The program's own definitions stand in front of the C library's for every
// library it loads; each counts and hands on.
extern "C" int setenv(const char* name, const char* value, int overwrite) {
  if (isActivationToken(name, std::strlen(name))) ++writes;
  static const auto real = next<int (*)(const char*, const char*, int)>("setenv");
  return real(name, value, overwrite);
}

extern "C" int putenv(char* assignment) {
  const char* equals = std::strchr(assignment, '=');
  if (equals && isActivationToken(assignment, static_cast<std::size_t>(equals - assignment))) ++writes;
  static const auto real = next<int (*)(char*)>("putenv");
  return real(assignment);
}

namespace kavri::test {

int activationTokenWrites() { return writes.load(); }

}  // namespace kavri::test
