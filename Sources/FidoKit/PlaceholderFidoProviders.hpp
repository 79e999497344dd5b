// Two providers that behave as if no key were ever plugged in. No part of the
// application constructs them.
#pragma once

#include "FidoKit/FidoProvider.hpp"

namespace kavri {

// Answers noAuthenticatorPresent to every operation that would talk to a key;
// everything else is the interface's default.
class NoKeyFidoProvider : public FidoProvider {
 public:
  void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const override;
  void enroll(std::string rpId, std::string userLabel, WeakExecutor replyOn,
              FidoDone<EnrolledCredential> done) const override;
  void deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                    FidoDone<SecureBytes> done) const override;
};

class RouteAFidoProvider final : public NoKeyFidoProvider {};
class RouteBFidoProvider final : public NoKeyFidoProvider {};

}  // namespace kavri
