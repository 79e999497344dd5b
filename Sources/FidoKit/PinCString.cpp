#include "FidoKit/PinCString.hpp"

#include "FidoKit/PINNormalForm.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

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

// What a lead byte promises: the sequence length and the range its second
// byte must lie in (overlong forms, surrogates and code points above U+10FFFF
// are excluded there). Length 0: the byte cannot start a sequence.
struct Lead {
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
};

Lead leadOf(std::uint8_t b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
  return {};
}

// How many bytes at the start of `in` form (a prefix of) a well-formed
// sequence, and whether that sequence is complete.
std::pair<std::size_t, bool> scanSequence(std::span<const std::uint8_t> in) {
  const Lead lead = leadOf(in[0]);
  if (lead.length == 0) return {1, false};
  std::size_t taken = 1;
  for (; taken < lead.length && taken < in.size(); ++taken) {
    const std::uint8_t lo = taken == 1 ? lead.low : 0x80;
    const std::uint8_t hi = taken == 1 ? lead.high : 0xBF;
    if (in[taken] < lo || in[taken] > hi) break;
  }
  return {taken, taken == lead.length};
}

}  // namespace

int withPINCString(const SecureBytes& pin, const std::function<int(const char*)>& body) {
  // Every PIN reaches a key through here: set, change, enrol and unlock all
  // send the same form of it.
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

SecureBytes repairedUTF8(const SecureBytes& pin) {
  static constexpr std::uint8_t replacement[] = {0xEF, 0xBF, 0xBD};
  const auto in = pin.bytes();
  // Every byte becomes at most one three-byte replacement.
  SecureBytes scratch(static_cast<std::ptrdiff_t>(in.size() * 3));
  auto out = scratch.mutableBytes();
  std::size_t written = 0;
  for (std::size_t i = 0; i < in.size();) {
    const auto rest = in.subspan(i);
    // An ill-formed sequence is replaced as a whole: its longest well-formed
    // prefix, at least one byte, becomes one U+FFFD.
    const auto [n, complete] = scanSequence(rest);
    if (complete) {
      std::copy_n(rest.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(written));
      written += n;
    } else {
      std::copy_n(replacement, 3, out.begin() + static_cast<std::ptrdiff_t>(written));
      written += 3;
    }
    i += n;
  }
  return SecureBytes(out.first(written));
}

void setPINCopyHookForTesting(PINCopyHook hook) {
  std::lock_guard<std::mutex> hold(hookMutex());
  copyHook() = std::move(hook);
}

}  // namespace kavri
