// How a PIN reaches libfido2: as a NUL-terminated copy that lives only for the
// one call that needs it and is wiped before it is freed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {

// Calls body with a fresh NUL-terminated copy of the PIN's bytes in normal
// form C (n bytes, then one zero byte), wipes all n + 1 bytes of the copy,
// frees it and answers the body's libfido2 status.
int withPINCString(const SecureBytes& pin, const std::function<int(const char*)>& body);

// The PIN's bytes read as UTF-8, each invalid sequence replaced by U+FFFD, in
// a buffer of its own: libfido2 sends a PIN as UTF-8 text.
SecureBytes repairedUTF8(const SecureBytes& pin);

// Test hook: sees the copy of withPINCString after it was wiped and before it
// is freed.
using PINCopyHook = std::function<void(std::span<const std::uint8_t>)>;
void setPINCopyHookForTesting(PINCopyHook hook);

}  // namespace kavri
