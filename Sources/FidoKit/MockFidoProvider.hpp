// MockFidoProvider: one simulated security key, so the whole key road
// (binding, wrapping, unlocking) runs without hardware. Its secrets are a
// fixed function of credential id and salt, the same in every process and on
// every machine; it asks for no PIN and waits for nothing. No part of the
// application constructs it.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "FidoKit/FidoProvider.hpp"

namespace kavri {

class MockFidoProvider final : public FidoProvider {
 public:
  // knownCredentials: the ids the simulated key holds; absent means every id.
  // Ids that enroll makes are not added to it. minimumPINLength: what the
  // simulated key reports as its shortest PIN.
  MockFidoProvider(std::optional<std::set<Bytes>> knownCredentials, std::string simulatedName,
                   int minimumPINLength = 4);

  void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const override;
  void enroll(std::string rpId, std::string userLabel, WeakExecutor replyOn,
              FidoDone<EnrolledCredential> done) const override;
  void deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                    FidoDone<SecureBytes> done) const override;
  void minimumPINLength(WeakExecutor replyOn, FidoDone<int> done) const override;

  // The simulated key's output: HMAC-SHA256 over the salt, keyed with
  // SHA-256("Galvor-quintet" followed by the credential id).
  static SecureBytes simulatedSecret(const Bytes& credentialID, const Bytes& salt);

 private:
  std::optional<std::set<Bytes>> knownCredentials_;
  std::string simulatedName_;
  int minimumPINLength_;
};

}  // namespace kavri
