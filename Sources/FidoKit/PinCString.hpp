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
// frees it and answers the body's libfido2 status. A PIN that breaks the PIN
// rule (PINRule) is answered FIDO_ERR_PIN_POLICY_VIOLATION and the body is
// not called.
int withPINCString(const SecureBytes& pin, const std::function<int(const char*)>& body);

// Test hook: sees the copy of withPINCString after it was wiped and before it
// is freed.
using PINCopyHook = std::function<void(std::span<const std::uint8_t>)>;
void setPINCopyHookForTesting(PINCopyHook hook);

}  // namespace kavri
