/*
 * Turns the asynchronous provider calls into blocking bodies. Each call moves its arguments into a
 * closure beside a copy of the provider and hands that to runBlocking with the caller's executor
 * and callback; the closure then runs the matching Now method. An empty credential list is
 * answered directly through deliver, with no key opened. The constructor readies libfido2 and
 * makes sure there is a PIN source to call, so the bodies rely on both. Cancelling takes another
 * road, through the registry shared by all providers.
 */
#include "FidoKit/LibFido2Provider.hpp"

#include <fido.h>

#include <mutex>

#include "FenwardenCore/Concurrency/Blocking.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/FidoDeviceAccess.hpp"
#include "FidoKit/FidoInFlight.hpp"

namespace kavri {

namespace {
void initOnce() {
  // Providers may be built on several threads at once; call_once lets one run fido_init while the
  // others wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { fido_init(0); });
}
}  // namespace

LibFido2Provider::LibFido2Provider(std::optional<std::string> devicePath, PINSource pinProvider,
                                   std::shared_ptr<const FidoDeviceAccess> access)
    : devicePath_(std::move(devicePath)), pinProvider_(std::move(pinProvider)), access_(std::move(access)) {
  initOnce();
  if (!pinProvider_) pinProvider_ = [] { return std::optional<SecureBytes>(); };
}

std::optional<SecureBytes> LibFido2Provider::askPIN() const { return pinProvider_(); }

void LibFido2Provider::cancelAllInFlight() { FidoInFlight::shared().cancelAll(); }

void LibFido2Provider::cancelInFlight() const { cancelAllInFlight(); }

// Each body works on its own copy of the provider: the caller may let go of
// the provider while the key still waits for a touch.

void LibFido2Provider::listAuthenticators(WeakExecutor replyOn,
                                          FidoDone<std::vector<AuthenticatorInfo>> done) const {
  // Copying the provider also copies the shared pointer to the access seam, which therefore lives
  // at least as long as the body.
  runBlocking(std::move(replyOn), [self = *this] { return self.listNow(); }, std::move(done));
}

void LibFido2Provider::enroll(std::string rpId, std::string userLabel, WeakExecutor replyOn,
                              FidoDone<EnrolledCredential> done) const {
  runBlocking(
      std::move(replyOn),
      [self = *this, rpId = std::move(rpId), userLabel = std::move(userLabel)] {
        return self.enrollNow(rpId, userLabel);
      },
      std::move(done));
}

// Shares deriveNow with deriveSecretMulti by passing a list of one. The caller already knows which
// credential answers, so the id is not read back and only the secret is handed on.
void LibFido2Provider::deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN,
                                    WeakExecutor replyOn, FidoDone<SecureBytes> done) const {
  runBlocking(
      std::move(replyOn),
      [self = *this, rpId = std::move(rpId), credentialID = std::move(credentialID), salt = std::move(salt),
       requirePIN] { return self.deriveNow(rpId, {credentialID}, salt, requirePIN, false).secret; },
      std::move(done));
}

void LibFido2Provider::deriveSecretMulti(std::string rpId, std::vector<Bytes> credentialIds, Bytes salt,
                                         bool requirePIN, WeakExecutor replyOn,
                                         FidoDone<CredentialSecret> done) const {
  // An empty list would name no credential in the request; no caller passes
  // one, and the answer is the one the interface's default gives.
  if (credentialIds.empty()) {
    // done is moved away here, so the return below must follow.
    deliver(replyOn, std::move(done), Outcome<CredentialSecret>::failure(FenwardenError::credentialNotOnThisKey()));
    return;
  }
  // The last argument asks for the id as well: if ids A and B are passed and the key answers for
  // B, the result holds B's id next to the secret made with B.
  runBlocking(
      std::move(replyOn),
      [self = *this, rpId = std::move(rpId), credentialIds = std::move(credentialIds), salt = std::move(salt),
       requirePIN] { return self.deriveNow(rpId, credentialIds, salt, requirePIN, true); },
      std::move(done));
}

void LibFido2Provider::keyPINPolicy(WeakExecutor replyOn, FidoDone<PINPolicy> done) const {
  runBlocking(std::move(replyOn), [self = *this] { return self.keyPINPolicyNow(); }, std::move(done));
}

void LibFido2Provider::minimumPINLength(WeakExecutor replyOn, FidoDone<int> done) const {
  runBlocking(std::move(replyOn), [self = *this] { return self.minimumPINLengthNow(); }, std::move(done));
}

// Without a current PIN the body sets a first one; with it, the body changes the PIN.
void LibFido2Provider::setPIN(SecureBytes newPIN, std::optional<SecureBytes> current, WeakExecutor replyOn,
                              FidoDone<void> done) const {
  runBlocking(
      std::move(replyOn),
      [self = *this, newPIN = std::move(newPIN), current = std::move(current)] { self.setPINNow(newPIN, current); },
      std::move(done));
}

// The time-out starts counting in the body once the key is open and the touch request has begun,
// so time spent opening the key is not taken from it.
void LibFido2Provider::awaitTouch(double timeoutSeconds, WeakExecutor replyOn, FidoDone<void> done) const {
  runBlocking(
      std::move(replyOn), [self = *this, timeoutSeconds] { self.awaitTouchNow(timeoutSeconds); }, std::move(done));
}

}  // namespace kavri
