// Making a new credential: ES256, hmac-secret, not stored on the key.
#include <fido.h>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FidoKit/LibFido2Support.hpp"
#include "FidoKit/PinCString.hpp"

namespace kavri {

EnrolledCredential LibFido2Provider::enrollNow(const std::string& rpId, const std::string& userLabel) const {
  OpenKey key(*this);
  CredPtr cred(fido_cred_new());
  if (!cred) throw mapError(FIDO_ERR_INTERNAL, key.get());
  // Neither value is kept: the user id only has to be fresh, and no client
  // data is ever checked.
  const Bytes userID = Randomness::bytes(32);
  const Bytes clientDataHash = Randomness::bytes(32);
  fido_cred_set_type(cred.get(), COSE_ES256);
  fido_cred_set_rp(cred.get(), rpId.c_str(), "KAVRI");
  fido_cred_set_user(cred.get(), userID.data(), userID.size(), userLabel.c_str(), userLabel.c_str(), nullptr);
  fido_cred_set_extensions(cred.get(), FIDO_EXT_HMAC_SECRET);
  fido_cred_set_rk(cred.get(), FIDO_OPT_FALSE);
  fido_cred_set_clientdata_hash(cred.get(), clientDataHash.data(), clientDataHash.size());

  std::optional<SecureBytes> pin;
  PINWipe wipe{pin};
  throwIfCancelRequested();
  int status = fido_dev_make_cred(key.get(), cred.get(), nullptr);
  // A key with a PIN set asks for it here; it is asked for once, and the
  // request is repeated once.
  if (status == FIDO_ERR_PIN_REQUIRED) {
    pin = askPIN();
    if (!pin) throw FenwardenError::pinRequired();
    status = withPINCString(*pin, [&](const char* text) { return fido_dev_make_cred(key.get(), cred.get(), text); });
    pin->zeroize();
  }
  if (status != FIDO_OK) throw mapError(status, key.get());

  const unsigned char* id = fido_cred_id_ptr(cred.get());
  const std::size_t idLength = fido_cred_id_len(cred.get());
  if (id == nullptr || idLength == 0) throw FenwardenError::noAuthenticatorPresent();
  return {Bytes(id, id + idLength), rpId};
}

}  // namespace kavri
