// Listing the keys that are plugged in. Opens none of them and never fails.
#include <fido.h>

#include "FidoKit/LibFido2Support.hpp"

namespace kavri {

std::vector<AuthenticatorInfo> LibFido2Provider::listNow() const {
  std::vector<AuthenticatorInfo> keys;
  const DeviceList listed = listKeys(access_.get());
  for (std::size_t i = 0; i < listed.found; ++i) {
    const fido_dev_info_t* entry = fido_dev_info_ptr(listed.list.get(), i);
    if (entry == nullptr) continue;
    // libfido2 on Linux reports an empty product string where the key names
    // none; both get the generic name.
    const char* product = fido_dev_info_product_string(entry);
    // Whether the key really offers hmac-secret is learnt only when it is used.
    keys.push_back({product && *product ? product : "FIDO Key", true});
  }
  return keys;
}

}  // namespace kavri
