/*
 * Fails each key operation the same way: the three overrides drop their request arguments and pass
 * the executor and callback to noKey, which hands a noAuthenticatorPresent failure to deliver
 * instead of calling done itself.
 */
#include "FidoKit/PlaceholderFidoProviders.hpp"

#include "FenwardenCore/FenwardenError.hpp"

namespace kavri {

namespace {
// T is deduced from done, so one template serves all three result types.
template <class T>
void noKey(const WeakExecutor& replyOn, FidoDone<T> done) {
  deliver(replyOn, std::move(done), Outcome<T>::failure(FenwardenError::noAuthenticatorPresent()));
}
}  // namespace

void NoKeyFidoProvider::listAuthenticators(WeakExecutor replyOn,
                                           FidoDone<std::vector<AuthenticatorInfo>> done) const {
  noKey(replyOn, std::move(done));
}

void NoKeyFidoProvider::enroll(std::string /*rpId*/, std::string /*userLabel*/, WeakExecutor replyOn,
                               FidoDone<EnrolledCredential> done) const {
  noKey(replyOn, std::move(done));
}

void NoKeyFidoProvider::deriveSecret(std::string /*rpId*/, Bytes /*credentialID*/, Bytes /*salt*/,
                                     bool /*requirePIN*/, WeakExecutor replyOn, FidoDone<SecureBytes> done) const {
  noKey(replyOn, std::move(done));
}

}  // namespace kavri
