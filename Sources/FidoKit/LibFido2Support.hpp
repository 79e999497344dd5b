// The building blocks of LibFido2Provider's operation bodies. Internal to the
// provider.
#pragma once

#include <fido.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"
#include "FidoKit/LibFido2Provider.hpp"

namespace kavri {

struct FidoDeviceAccess;

// At most this many keys are considered in any listing.
inline constexpr std::size_t maxListedKeys = 8;

struct DeviceListFree {
  void operator()(fido_dev_info_t* p) const noexcept { fido_dev_info_free(&p, maxListedKeys); }
};

// The keys plugged in now, from libfido2's HID listing or the test seam's.
struct DeviceList {
  std::unique_ptr<fido_dev_info_t, DeviceListFree> list;
  std::size_t found = 0;
  bool ok = false;  // the listing could be made
};
DeviceList listKeys(const FidoDeviceAccess* access);

// An open key for the length of one operation body: opened and registered in
// FidoInFlight on construction; unregistered, closed and freed, in that order,
// when the body is done with it, on every road.
class LibFido2Provider::OpenKey {
 public:
  // Fails with noAuthenticatorPresent when no key can be found or opened.
  explicit OpenKey(const LibFido2Provider& provider);
  ~OpenKey();
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

  fido_dev_t* get() const noexcept { return device_; }

 private:
  fido_dev_t* device_ = nullptr;
};

// Fails with cancelled when a cancel request is pending; made just before an
// exchange that waits for the user.
void throwIfCancelRequested();

// Wipes a PIN obtained from the PIN source when the body leaves, whichever
// way it leaves. Declared after the request object it belongs to, so the PIN
// is wiped before the request is freed and the key is closed.
struct PINWipe {
  std::optional<SecureBytes>& pin;
  ~PINWipe() {
    if (pin) pin->zeroize();
  }
};

// Owners of libfido2's request objects, freed with libfido2's own functions.
struct CredFree {
  void operator()(fido_cred_t* p) const noexcept { fido_cred_free(&p); }
};
struct AssertFree {
  void operator()(fido_assert_t* p) const noexcept { fido_assert_free(&p); }
};
struct CborInfoFree {
  void operator()(fido_cbor_info_t* p) const noexcept { fido_cbor_info_free(&p); }
};
using CredPtr = std::unique_ptr<fido_cred_t, CredFree>;
using AssertPtr = std::unique_ptr<fido_assert_t, AssertFree>;
using CborInfoPtr = std::unique_ptr<fido_cbor_info_t, CborInfoFree>;

// A get-assertion request for rpId that allows the given credentials, with
// a fresh random client-data hash; null when libfido2 cannot make one.
AssertPtr newAssertion(const std::string& rpId, const std::vector<Bytes>& credentialIds);

// The key's authenticator information, or null when it cannot be read.
CborInfoPtr readCborInfo(fido_dev_t* device);

}  // namespace kavri
