#include "FidoKit/PinCString.hpp"

#include <fido/err.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "FidoKit/PINNormalForm.hpp"
#include "FidoKit/PINRule.hpp"

namespace kavri {

namespace {

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
PINCopyHook& copyHook() {
  static PINCopyHook hook;
  return hook;
}

}  // namespace

int withPINCString(const SecureBytes& pin, const std::function<int(const char*)>& body) {
  // Every PIN reaches a key through here: set, change, enrol and unlock all
  // send the same form of it. One the rule refuses never reaches the key,
  // neither cut at a NUL nor with a character put in for one it cannot send,
  // and costs none of its tries.
  if (PINRule::check(pin.bytes())) return FIDO_ERR_PIN_POLICY_VIOLATION;
  const SecureBytes composed = composedPIN(pin);
  const std::size_t n = composed.size();
  SecureBytes copy(static_cast<std::ptrdiff_t>(n + 1));
  auto out = copy.mutableBytes();
  std::memcpy(out.data(), composed.bytes().data(), n);
  out[n] = 0;
  const int status = body(reinterpret_cast<const char*>(out.data()));
  copy.zeroize();
  composed.zeroize();
  std::lock_guard<std::mutex> hold(hookMutex());
  if (copyHook()) copyHook()(copy.bytes());
  return status;
}

void setPINCopyHookForTesting(PINCopyHook hook) {
  std::lock_guard<std::mutex> hold(hookMutex());
  copyHook() = std::move(hook);
}

}  // namespace kavri
