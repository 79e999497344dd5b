// Finding and opening a key.
#include <fido.h>

#include <cstring>

#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/FidoDeviceAccess.hpp"
#include "FidoKit/FidoInFlight.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FidoKit/LibFido2Support.hpp"

namespace kavri {

// The seam's manifest takes the place of libfido2's only when access is given and its manifest is
// set. A list that cannot be allocated returns with found 0 and ok false, which resolveDevice
// treats like no key at all.
DeviceList listKeys(const FidoDeviceAccess* access) {
  DeviceList keys;
  keys.list.reset(fido_dev_info_new(maxListedKeys));
  if (!keys.list) return keys;
  const int status = access && access->manifest ? access->manifest(keys.list.get(), maxListedKeys, &keys.found)
                                                : fido_dev_info_manifest(keys.list.get(), maxListedKeys, &keys.found);
  keys.ok = status == FIDO_OK;
  // listNow loops up to found without looking at ok, so a failed listing must count as empty.
  if (!keys.ok) keys.found = 0;
  return keys;
}

std::string LibFido2Provider::resolveDevice(const std::optional<std::string>& path) const {
  const DeviceList keys = listKeys(access_.get());
  if (!keys.ok || keys.found == 0) throw FenwardenError::noAuthenticatorPresent();

  for (std::size_t i = 0; i < keys.found; ++i) {
    const fido_dev_info_t* entry = fido_dev_info_ptr(keys.list.get(), i);
    const char* entryPath = entry ? fido_dev_info_path(entry) : nullptr;
    if (entryPath == nullptr) continue;
    // Without a path the first entry that has one wins; with a path only an exact match does. The
    // text belongs to the list, so it is copied into the returned string before keys frees it.
    if (!path || *path == entryPath) return entryPath;
  }
  // A key that is not listed is still tried by the path it was given.
  if (path) return *path;
  throw FenwardenError::noAuthenticatorPresent();
}

LibFido2Provider::OpenKey::OpenKey(const LibFido2Provider& provider) {
  const std::string path = provider.resolveDevice(provider.devicePath_);
  device_ = fido_dev_new();
  if (device_ == nullptr) throw FenwardenError::noAuthenticatorPresent();
  // The I/O functions must be in place before the open, which already goes through them.
  if (provider.access_) fido_dev_set_io_functions(device_, &provider.access_->io);
  if (fido_dev_open(device_, path.c_str()) != FIDO_OK) {
    // The destructor does not run for a constructor that throws, so the handle is freed here; it
    // was never registered.
    fido_dev_free(&device_);
    throw FenwardenError::noAuthenticatorPresent();
  }
  FidoInFlight::shared().registerOpened(device_);
}

LibFido2Provider::OpenKey::~OpenKey() {
  // Unregistering first: once out of the registry no cancel can reach the
  // handle, so closing and freeing it cannot race with one.
  FidoInFlight::shared().unregister(device_);
  fido_dev_close(device_);
  fido_dev_free(&device_);
}

void throwIfCancelRequested() {
  if (FidoInFlight::shared().cancelRequested()) throw FenwardenError::cancelled();
}

AssertPtr newAssertion(const std::string& rpId, const std::vector<Bytes>& credentialIds) {
  AssertPtr assertion(fido_assert_new());
  if (!assertion) return assertion;
  const Bytes clientDataHash = Randomness::bytes(32);
  fido_assert_set_rp(assertion.get(), rpId.c_str());
  fido_assert_set_clientdata_hash(assertion.get(), clientDataHash.data(), clientDataHash.size());
  // Each id joins the allow list, and the key may answer for any one of them.
  for (const Bytes& id : credentialIds) fido_assert_allow_cred(assertion.get(), id.data(), id.size());
  return assertion;
}

CborInfoPtr readCborInfo(fido_dev_t* device) {
  CborInfoPtr info(fido_cbor_info_new());
  // A failed allocation and a failed read both give null; keyPINPolicyNow and minimumPINLengthNow
  // then use their fallback answers.
  if (!info || fido_dev_get_cbor_info(device, info.get()) != FIDO_OK) return nullptr;
  return info;
}

}  // namespace kavri
