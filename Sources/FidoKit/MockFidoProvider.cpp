/*
 * Answers provider calls with no key present. Each operation works out its outcome on the calling
 * thread and passes it to deliver, so nothing waits for a touch or a PIN. Secrets are computed
 * from the credential id and salt alone, so the same pair gives the same secret in any instance.
 */
#include "FidoKit/MockFidoProvider.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/Fatal.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/Randomness.hpp"

namespace kavri {

// No set of known credentials means every id is accepted; an empty set means every id is refused.
MockFidoProvider::MockFidoProvider(std::optional<std::set<Bytes>> knownCredentials, std::string simulatedName,
                                   int minimumPINLength)
    : knownCredentials_(std::move(knownCredentials)),
      simulatedName_(std::move(simulatedName)),
      minimumPINLength_(minimumPINLength) {}

void MockFidoProvider::listAuthenticators(WeakExecutor replyOn,
                                          FidoDone<std::vector<AuthenticatorInfo>> done) const {
  deliver(replyOn, std::move(done),
          Outcome<std::vector<AuthenticatorInfo>>::success({AuthenticatorInfo{simulatedName_, true}}));
}

// The new id is random and is not added to the known set, so with a set given, deriveSecret
// refuses it.
void MockFidoProvider::enroll(std::string rpId, std::string /*userLabel*/, WeakExecutor replyOn,
                              FidoDone<EnrolledCredential> done) const {
  deliver(replyOn, std::move(done),
          Outcome<EnrolledCredential>::success({Randomness::bytes(32), std::move(rpId)}));
}

void MockFidoProvider::deriveSecret(std::string /*rpId*/, Bytes credentialID, Bytes salt, bool /*requirePIN*/,
                                    WeakExecutor replyOn, FidoDone<SecureBytes> done) const {
  if (knownCredentials_ && !knownCredentials_->contains(credentialID)) {
    deliver(replyOn, std::move(done), Outcome<SecureBytes>::failure(FenwardenError::credentialNotOnThisKey()));
    return;
  }
  deliver(replyOn, std::move(done), Outcome<SecureBytes>::success(simulatedSecret(credentialID, salt)));
}

void MockFidoProvider::minimumPINLength(WeakExecutor replyOn, FidoDone<int> done) const {
  deliver(replyOn, std::move(done), Outcome<int>::success(minimumPINLength_));
}

// Computes HMAC-SHA256 over the salt, keyed with SHA-256 of the label followed by the id. With a
// 32-byte id the material is 14 + 32 = 46 bytes, hashed to a 32-byte key. Changing the label or
// the order changes every simulated secret.
SecureBytes MockFidoProvider::simulatedSecret(const Bytes& credentialID, const Bytes& salt) {
  static constexpr std::string_view label = "Galvor-quintet";
  Bytes material(label.begin(), label.end());
  material.insert(material.end(), credentialID.begin(), credentialID.end());
  const Crypto::Digest key = Crypto::sha256(material);
  SecureBytes secret(32);
  unsigned int length = 0;
  // HMAC writes straight into the secret's buffer, whose 32 bytes are exactly one SHA-256 output.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), salt.data(), salt.size(),
           secret.mutableBytes().data(), &length) == nullptr ||
      length != 32) {
    fatalError("MockFidoProvider: HMAC-SHA256 failed");
  }
  return secret;
}

}  // namespace kavri
