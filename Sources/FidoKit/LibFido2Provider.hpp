// LibFido2Provider: the production FidoProvider, over libfido2.
//
// Every operation that opens a key runs as one blocking body on a thread of
// its own (runBlocking), so a touch or a PIN prompt blocks only that thread;
// the answer is posted to the caller's executor (see FidoProvider.hpp). Inside
// a body the steps always come in this order: open the key (registering the
// handle in FidoInFlight), build the request, ask the PIN source where the
// operation needs a PIN up front, check for a cancel request, make the one
// blocking exchange, map the status, then clean up (wipe the PIN, free the
// request, unregister, close and free the handle) on every road.
//
// No key handle is kept between operations: each one lists and opens the key
// afresh. The value itself is immutable and cheap to copy; each body works on
// its own copy, so the provider need not outlive the operations it started.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FidoKit/FidoProvider.hpp"

typedef struct fido_dev fido_dev_t;

namespace kavri {

struct FidoDeviceAccess;
class FenwardenError;

class LibFido2Provider final : public FidoProvider {
 public:
  // Called on the operation's worker thread, only when a PIN is needed; may
  // block that thread while the user types. Nothing means no PIN is available.
  // The provider owns the returned buffer and wipes it after use.
  using PINSource = std::function<std::optional<SecureBytes>()>;

  // devicePath: the key to use; absent means the first listed key that has a
  // path. access: test seam (FidoDeviceAccess.hpp); production leaves it null.
  explicit LibFido2Provider(std::optional<std::string> devicePath = std::nullopt, PINSource pinProvider = {},
                            std::shared_ptr<const FidoDeviceAccess> access = nullptr);

  void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const override;
  void enroll(std::string rpId, std::string userLabel, WeakExecutor replyOn,
              FidoDone<EnrolledCredential> done) const override;
  void deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                    FidoDone<SecureBytes> done) const override;
  void deriveSecretMulti(std::string rpId, std::vector<Bytes> credentialIds, Bytes salt, bool requirePIN,
                         WeakExecutor replyOn, FidoDone<CredentialSecret> done) const override;
  void keyPINPolicy(WeakExecutor replyOn, FidoDone<PINPolicy> done) const override;
  void setPIN(SecureBytes newPIN, std::optional<SecureBytes> current, WeakExecutor replyOn,
              FidoDone<void> done) const override;
  void awaitTouch(double timeoutSeconds, WeakExecutor replyOn, FidoDone<void> done) const override;
  void holdsAnyCredential(std::string rpId, std::vector<Bytes> credentialIds, WeakExecutor replyOn,
                          FidoDone<bool> done) const override;
  // Same as cancelAllInFlight.
  void cancelInFlight() const override;

  // The key's own minimum PIN length (4 when it does not say).
  void minimumPINLength(WeakExecutor replyOn, FidoDone<int> done) const override;

  // Cancels every security-key operation in flight in the process, whichever
  // provider started it; callable without an instance, from any thread, at
  // any time. Never waits.
  static void cancelAllInFlight();

  const std::optional<std::string>& devicePath() const noexcept { return devicePath_; }

 private:
  class OpenKey;

  // The blocking bodies, run on the operation's own thread.
  std::vector<AuthenticatorInfo> listNow() const;
  EnrolledCredential enrollNow(const std::string& rpId, const std::string& userLabel) const;
  CredentialSecret deriveNow(const std::string& rpId, const std::vector<Bytes>& credentialIds, const Bytes& salt,
                             bool requirePIN, bool wantCredentialID) const;
  PINPolicy keyPINPolicyNow() const;
  int minimumPINLengthNow() const;
  void setPINNow(const SecureBytes& newPIN, const std::optional<SecureBytes>& current) const;
  void awaitTouchNow(double timeoutSeconds) const;
  bool holdsAnyCredentialNow(const std::string& rpId, const std::vector<Bytes>& credentialIds) const;

  std::string resolveDevice(const std::optional<std::string>& path) const;
  // Only one place turns libfido2's statuses into errors.
  static FenwardenError mapError(int status, fido_dev_t* device);
  std::optional<SecureBytes> askPIN() const;

  std::optional<std::string> devicePath_;
  PINSource pinProvider_;
  std::shared_ptr<const FidoDeviceAccess> access_;
};

}  // namespace kavri
