// What a key says about its PIN, and setting or changing the PIN. None of
// these waits for a touch, so none makes a cancel check.
#include <fido.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/LibFido2Support.hpp"
#include "FidoKit/PinCString.hpp"

namespace kavri {

PINPolicy LibFido2Provider::keyPINPolicyNow() const {
  OpenKey key(*this);
  if (!fido_dev_has_pin(key.get())) return PINPolicy::none;
  // From here on every problem reading the key means "a PIN is set, nothing more known".
  const CborInfoPtr info = readCborInfo(key.get());
  if (!info) return PINPolicy::optional;
  char** names = fido_cbor_info_options_name_ptr(info.get());
  const bool* values = fido_cbor_info_options_value_ptr(info.get());
  if (names == nullptr || values == nullptr) return PINPolicy::optional;
  const std::size_t count = fido_cbor_info_options_len(info.get());
  for (std::size_t i = 0; i < count; ++i) {
    if (values[i] && names[i] != nullptr && std::strcmp(names[i], "alwaysUv") == 0) return PINPolicy::required;
  }
  return PINPolicy::optional;
}

int LibFido2Provider::minimumPINLengthNow() const {
  constexpr int fallback = 4;
  OpenKey key(*this);
  const CborInfoPtr info = readCborInfo(key.get());
  if (!info) return fallback;
  const std::uint64_t length = fido_cbor_info_minpinlen(info.get());
  // A figure that does not fit an int is as good as none.
  if (length == 0 || length > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return fallback;
  return static_cast<int>(length);
}

void LibFido2Provider::setPINNow(const SecureBytes& newPIN, const std::optional<SecureBytes>& current) const {
  OpenKey key(*this);
  const int status = withPINCString(newPIN, [&](const char* newPINText) {
    if (!current) return fido_dev_set_pin(key.get(), newPINText, nullptr);
    return withPINCString(*current,
                          [&](const char* currentPINText) { return fido_dev_set_pin(key.get(), newPINText, currentPINText); });
  });
  if (status != FIDO_OK) throw mapError(status, key.get());
}

}  // namespace kavri
