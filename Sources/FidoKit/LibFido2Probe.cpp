// Whether a key holds one of some credentials, asked silently: a
// get-assertion without user presence and without user verification, so the
// key neither blinks nor wants its PIN. Nothing it answers is a secret.
#include <fido.h>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/LibFido2Support.hpp"

namespace kavri {

void LibFido2Provider::holdsAnyCredential(std::string rpId, std::vector<Bytes> credentialIds, WeakExecutor replyOn,
                                          FidoDone<bool> done) const {
  // No credential to ask about: the key cannot hold one, and is not opened.
  if (credentialIds.empty()) {
    deliver(replyOn, std::move(done), Outcome<bool>::success(false));
    return;
  }
  runBlocking(
      std::move(replyOn),
      [self = *this, rpId = std::move(rpId), credentialIds = std::move(credentialIds)] {
        return self.holdsAnyCredentialNow(rpId, credentialIds);
      },
      std::move(done));
}

bool LibFido2Provider::holdsAnyCredentialNow(const std::string& rpId, const std::vector<Bytes>& credentialIds) const {
  OpenKey key(*this);
  AssertPtr assertion = newAssertion(rpId, credentialIds);
  if (!assertion) throw mapError(FIDO_ERR_INTERNAL, key.get());
  fido_assert_set_up(assertion.get(), FIDO_OPT_FALSE);

  const int status = fido_dev_get_assert(key.get(), assertion.get(), nullptr);
  if (status == FIDO_ERR_NO_CREDENTIALS) return false;
  if (status != FIDO_OK) throw mapError(status, key.get());
  return fido_assert_count(assertion.get()) > 0;
}

}  // namespace kavri
