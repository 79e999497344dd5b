// The CTAP2 side of the software authenticator: getInfo, makeCredential (ES256,
// hmac-secret, never resident), getAssertion with an allow list and the
// hmac-secret extension, and clientPIN with PIN protocol 1 (retries, key
// agreement, set and change PIN, PIN token, retry counting and both blocked
// states). It knows nothing of transports or time: a request that needs the
// user's touch comes back as AwaitPresence, and the transport finishes it once
// the user touched the key (or answers it otherwise on cancel or time-out).
//
// Not thread-safe: its owner serialises every call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FidoKit/SoftKey/SoftKeyCbor.hpp"
#include "FidoKit/SoftKey/SoftKeyCrypto.hpp"

namespace softkey {

// CTAP status codes as the soft key answers them.
namespace ctap {
inline constexpr std::uint8_t ok = 0x00;
inline constexpr std::uint8_t invalidCommand = 0x01;
inline constexpr std::uint8_t invalidParameter = 0x02;
inline constexpr std::uint8_t invalidLength = 0x03;
inline constexpr std::uint8_t invalidCbor = 0x12;
inline constexpr std::uint8_t missingParameter = 0x14;
inline constexpr std::uint8_t unsupportedAlgorithm = 0x26;
inline constexpr std::uint8_t operationDenied = 0x27;
inline constexpr std::uint8_t unsupportedOption = 0x2B;
inline constexpr std::uint8_t keepaliveCancel = 0x2D;
inline constexpr std::uint8_t noCredentials = 0x2E;
inline constexpr std::uint8_t userActionTimeout = 0x2F;
inline constexpr std::uint8_t pinInvalid = 0x31;
inline constexpr std::uint8_t pinBlocked = 0x32;
inline constexpr std::uint8_t pinAuthInvalid = 0x33;
inline constexpr std::uint8_t pinAuthBlocked = 0x34;
inline constexpr std::uint8_t pinNotSet = 0x35;
inline constexpr std::uint8_t pinRequired = 0x36;
inline constexpr std::uint8_t pinPolicyViolation = 0x37;
inline constexpr std::uint8_t actionTimeout = 0x3A;
inline constexpr std::uint8_t upRequired = 0x3B;
inline constexpr std::uint8_t invalidSubcommand = 0x3E;
}  // namespace ctap

// The requests a test can tell apart (and script answers for).
enum class Command {
  getInfo,
  makeCredential,
  getAssertion,
  getRetries,
  getKeyAgreement,
  setPIN,
  changePIN,
  getPINToken,
  other,
};
const char* commandName(Command command);
Command identify(std::uint8_t ctapCommand, ByteView parameters);

// What the hmac-secret extension answers with.
enum class HmacSecretOutput {
  normal,   // 32 bytes per salt
  missing,  // no extension output at all
  short16,  // 16 bytes
  long64,   // 64 bytes, also for one salt
};

struct AuthenticatorSettings {
  std::optional<bool> alwaysUv;              // absent: the option is not reported
  std::optional<std::uint64_t> minPINLength;  // absent: not reported (the key then enforces 4)
  HmacSecretOutput hmacOutput = HmacSecretOutput::normal;
};

struct Reply {
  std::uint8_t status = ctap::ok;
  Bytes body;  // CBOR, empty when there is none
};
// A request that waits for a touch; `finish` makes its answer once touched.
struct AwaitPresence {
  std::function<Reply()> finish;
};
using Response = std::variant<Reply, AwaitPresence>;

class SoftAuthenticator {
 public:
  static constexpr int maxRetries = 8;

  explicit SoftAuthenticator(AuthenticatorSettings settings = {});

  Response handle(std::uint8_t ctapCommand, ByteView parameters);

  AuthenticatorSettings& settings() { return settings_; }
  const std::optional<Bytes>& pin() const { return pin_; }
  void setPIN(std::optional<Bytes> pin);
  int retries() const { return retries_; }
  void setRetries(int retries) { retries_ = retries; }
  // A new key agreement key and PIN token, and the wrong-PIN streak forgotten.
  void powerCycle();
  bool holds(const Bytes& credentialID) const;
  std::size_t credentialCount() const { return credentials_.size(); }

 private:
  struct Credential {
    Bytes id;
    Bytes rpIdHash;
    EcKey key;
    Bytes credRandomWithUV;
    Bytes credRandomWithoutUV;
    std::uint32_t signCount = 0;
  };
  // What a request's pinAuth says: refused, a touch probe (empty pinAuth), or
  // checked (verified true when it proved the PIN token).
  struct Verification {
    std::optional<Reply> refusal;
    bool probe = false;
    bool verified = false;
  };

  Reply getInfo() const;
  Response makeCredential(const cbor_item_t* request);
  Response getAssertion(const cbor_item_t* request);
  Reply clientPIN(const cbor_item_t* request);
  Reply setNewPIN(const cbor_item_t* request);
  Reply changePIN(const cbor_item_t* request);
  Reply getPINToken(const cbor_item_t* request);

  Verification verifyPinAuth(const cbor_item_t* request, int pinAuthKey, const Bytes& clientDataHash,
                             bool pinNeededWithoutAuth) const;
  AwaitPresence touchProbe();
  std::optional<Bytes> sharedSecret(const cbor_item_t* platformKey) const;
  // Why no PIN attempt may be made now, if so.
  std::optional<Reply> pinUnusable() const;
  // Counts one PIN attempt; an answer to send back when the PIN was wrong.
  std::optional<Reply> checkPINHash(const Bytes& shared, const Bytes& pinHashEnc);
  // The new PIN out of newPinEnc, or the refusal to send back.
  std::variant<Bytes, Reply> decryptNewPIN(const Bytes& shared, const Bytes& newPinEnc) const;
  std::size_t minimumPINLength() const;

  Reply makeCredentialAnswer(const std::string& rpId, const Bytes& clientDataHash, bool hmacSecret, bool verified);
  Reply assertionAnswer(std::size_t credentialIndex, const Bytes& clientDataHash, bool userPresent, bool verified,
                        const std::optional<std::pair<Bytes, Bytes>>& hmacSaltsAndShared);

  AuthenticatorSettings settings_;
  Bytes aaguid_;
  std::optional<Bytes> pin_;
  int retries_ = maxRetries;
  int wrongInARow_ = 0;
  EcKey keyAgreement_;
  Bytes pinToken_;
  std::vector<Credential> credentials_;
};

}  // namespace softkey
