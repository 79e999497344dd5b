// The hmac-secret output of one of the given credentials for a salt.
#include <fido.h>

#include <algorithm>

#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/LibFido2Support.hpp"
#include "FidoKit/PinCString.hpp"

namespace kavri {

namespace {
constexpr std::size_t hmacSecretLength = 32;
}

FidoProvider::CredentialSecret LibFido2Provider::deriveNow(const std::string& rpId,
                                                           const std::vector<Bytes>& credentialIds,
                                                           const Bytes& salt, bool requirePIN,
                                                           bool wantCredentialID) const {
  OpenKey key(*this);
  AssertPtr assertion = newAssertion(rpId, credentialIds);
  if (!assertion) throw mapError(FIDO_ERR_INTERNAL, key.get());
  fido_assert_set_extensions(assertion.get(), FIDO_EXT_HMAC_SECRET);
  fido_assert_set_hmac_salt(assertion.get(), salt.data(), salt.size());
  fido_assert_set_uv(assertion.get(), requirePIN ? FIDO_OPT_TRUE : FIDO_OPT_FALSE);

  // The PIN is asked for before anything is sent, also when the key turns
  // out not to hold the credential; without requirePIN it is never asked.
  std::optional<SecureBytes> pin;
  PINWipe wipe{pin};
  if (requirePIN) {
    pin = askPIN();
    if (!pin) throw FenwardenError::pinRequired();
  }
  throwIfCancelRequested();
  const int status = pin ? withPINCString(*pin, [&](const char* text) {
    return fido_dev_get_assert(key.get(), assertion.get(), text);
  })
                         : fido_dev_get_assert(key.get(), assertion.get(), nullptr);
  if (pin) pin->zeroize();

  // Not holding the credential is an answer, not a failure of the exchange:
  // it stands even while a cancel is pending.
  if (status == FIDO_ERR_NO_CREDENTIALS) throw FenwardenError::credentialNotOnThisKey();
  if (status != FIDO_OK) throw mapError(status, key.get());
  if (fido_assert_count(assertion.get()) < 1) throw FenwardenError::credentialNotOnThisKey();

  CredentialSecret answer{{}, SecureBytes(static_cast<std::ptrdiff_t>(hmacSecretLength))};
  if (wantCredentialID) {
    const unsigned char* id = fido_assert_id_ptr(assertion.get(), 0);
    const std::size_t idLength = fido_assert_id_len(assertion.get(), 0);
    if (id == nullptr || idLength == 0) throw FenwardenError::credentialNotOnThisKey();
    answer.credentialID.assign(id, id + idLength);
  }
  const unsigned char* output = fido_assert_hmac_secret_ptr(assertion.get(), 0);
  if (output == nullptr || fido_assert_hmac_secret_len(assertion.get(), 0) != hmacSecretLength) {
    throw FenwardenError::unwrapFailed();
  }
  std::copy_n(output, hmacSecretLength, answer.secret.mutableBytes().begin());
  return answer;
}

}  // namespace kavri
