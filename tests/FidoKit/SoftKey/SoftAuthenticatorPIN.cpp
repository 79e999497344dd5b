// clientPIN with PIN protocol 1: the shared secret is SHA-256 of the ECDH x
// coordinate, encryption is AES-256-CBC with a zero IV, and every
// authentication is the first 16 bytes of an HMAC-SHA256.
#include <algorithm>

#include "FidoKit/SoftKey/SoftAuthenticator.hpp"

namespace softkey {

namespace {

// Goes out as the alg of the key returned by subcommand 2. It is a label there: sharedSecret
// hashes the x coordinate with SHA-256 and runs no HKDF.
constexpr std::int64_t ecdhEsHkdf256 = -25;
// The third wrong hash in a row is itself answered with pinAuthBlocked, and pinUnusable then
// refuses before a fourth is compared.
constexpr int wrongInARowLimit = 3;
// One less than the 64-byte padded block, so a valid PIN is followed by at least one zero byte.
constexpr std::size_t maxPINLength = 63;

Reply refuse(std::uint8_t status) { return {status, {}}; }

}  // namespace

// Empty when the platform key is absent, malformed or unusable, which callers report as
// invalidParameter. The digest serves both as AES key and as HMAC key.
std::optional<Bytes> SoftAuthenticator::sharedSecret(const cbor_item_t* platformKey) const {
  const auto peer = cbor::coseKeyFrom(platformKey);
  if (!peer) return std::nullopt;
  const auto x = keyAgreement_.sharedX(*peer);
  if (!x) return std::nullopt;
  return sha256(*x);
}

// The order decides which status wins: with retries_ at 0 and three wrong in a row, the answer is
// pinBlocked, not pinAuthBlocked.
std::optional<Reply> SoftAuthenticator::pinUnusable() const {
  if (!pin_) return refuse(ctap::pinNotSet);
  if (retries_ <= 0) return refuse(ctap::pinBlocked);
  if (wrongInARow_ >= wrongInARowLimit) return refuse(ctap::pinAuthBlocked);
  return std::nullopt;
}

// Needs pin_ to be set, since it is dereferenced here; both callers run pinUnusable first. An
// empty result means the PIN matched.
std::optional<Reply> SoftAuthenticator::checkPINHash(const Bytes& shared, const Bytes& pinHashEnc) {
  // The attempt is counted before the comparison, so pulling the key in
  // between cannot save an attempt.
  --retries_;
  const auto pinHash = aes256CbcDecrypt(shared, pinHashEnc);
  // A hash that cannot be decrypted counts as a wrong PIN and costs the attempt too.
  if (!pinHash || *pinHash != left16(sha256(*pin_))) {
    // A new key pair makes the platform's shared secret stale, so it must fetch the key with
    // subcommand 2 again before its next try.
    keyAgreement_ = EcKey::generate();
    ++wrongInARow_;
    if (retries_ <= 0) return refuse(ctap::pinBlocked);
    if (wrongInARow_ >= wrongInARowLimit) return refuse(ctap::pinAuthBlocked);
    return refuse(ctap::pinInvalid);
  }
  retries_ = maxRetries;
  wrongInARow_ = 0;
  return std::nullopt;
}

std::variant<Bytes, Reply> SoftAuthenticator::decryptNewPIN(const Bytes& shared, const Bytes& newPinEnc) const {
  const auto padded = aes256CbcDecrypt(shared, newPinEnc);
  if (!padded || padded->size() != 64) return refuse(ctap::pinPolicyViolation);
  // The PIN ends at the first zero byte: "1234" and 60 zeros give 4 bytes. Without a zero all 64
  // bytes remain, and the length check refuses them.
  const Bytes pin(padded->begin(), std::find(padded->begin(), padded->end(), 0));
  if (pin.size() < minimumPINLength() || pin.size() > maxPINLength) return refuse(ctap::pinPolicyViolation);
  return pin;
}

Reply SoftAuthenticator::clientPIN(const cbor_item_t* request) {
  // Request keys: 1 protocol, 2 subcommand, 3 platform key, 4 pinAuth, 5 encrypted new PIN, 6
  // encrypted PIN hash.
  const auto protocol = cbor::asInteger(cbor::find(request, 1));
  const auto subcommand = cbor::asInteger(cbor::find(request, 2));
  if (!protocol || !subcommand) return refuse(ctap::missingParameter);
  if (*protocol != 1) return refuse(ctap::invalidParameter);
  switch (*subcommand) {
    case 1: return {ctap::ok, cbor::encode(cbor::MapBuilder().add(3, cbor::integer(retries_)).build())};
    case 2:
      return {ctap::ok,
              cbor::encode(cbor::MapBuilder().add(1, cbor::coseKey(keyAgreement_, ecdhEsHkdf256)).build())};
    case 3: return setNewPIN(request);
    case 4: return changePIN(request);
    case 5: return getPINToken(request);
    default: return refuse(ctap::invalidSubcommand);
  }
}

Reply SoftAuthenticator::setNewPIN(const cbor_item_t* request) {
  if (pin_) return refuse(ctap::pinAuthInvalid);
  const auto pinAuth = cbor::asBytes(cbor::find(request, 4));
  const auto newPinEnc = cbor::asBytes(cbor::find(request, 5));
  if (!pinAuth || !newPinEnc) return refuse(ctap::missingParameter);
  const auto shared = sharedSecret(cbor::find(request, 3));
  if (!shared) return refuse(ctap::invalidParameter);
  // Checked before decryption, so a request made with another secret changes nothing.
  if (left16(hmacSha256(*shared, *newPinEnc)) != *pinAuth) return refuse(ctap::pinAuthInvalid);
  auto pin = decryptNewPIN(*shared, *newPinEnc);
  if (auto* refusal = std::get_if<Reply>(&pin)) return *refusal;
  setPIN(std::get<Bytes>(std::move(pin)));
  return {};
}

Reply SoftAuthenticator::changePIN(const cbor_item_t* request) {
  if (auto refusal = pinUnusable()) return *refusal;
  const auto pinAuth = cbor::asBytes(cbor::find(request, 4));
  const auto newPinEnc = cbor::asBytes(cbor::find(request, 5));
  const auto pinHashEnc = cbor::asBytes(cbor::find(request, 6));
  if (!pinAuth || !newPinEnc || !pinHashEnc) return refuse(ctap::missingParameter);
  const auto shared = sharedSecret(cbor::find(request, 3));
  if (!shared) return refuse(ctap::invalidParameter);
  // The HMAC covers both ciphertexts in this order, and comes before checkPINHash so that a
  // mismatch costs no retry.
  if (left16(hmacSha256(*shared, concat(*newPinEnc, *pinHashEnc))) != *pinAuth) return refuse(ctap::pinAuthInvalid);
  if (auto wrong = checkPINHash(*shared, *pinHashEnc)) return *wrong;
  // By now the old PIN has matched and the counters are reset, even if the new PIN is refused and
  // the old one stays.
  auto pin = decryptNewPIN(*shared, *newPinEnc);
  if (auto* refusal = std::get_if<Reply>(&pin)) return *refusal;
  setPIN(std::get<Bytes>(std::move(pin)));
  // A token handed out under the old PIN stops being the current one.
  pinToken_ = randomBytes(32);
  return {};
}

Reply SoftAuthenticator::getPINToken(const cbor_item_t* request) {
  if (auto refusal = pinUnusable()) return *refusal;
  const auto pinHashEnc = cbor::asBytes(cbor::find(request, 6));
  if (!pinHashEnc) return refuse(ctap::missingParameter);
  const auto shared = sharedSecret(cbor::find(request, 3));
  if (!shared) return refuse(ctap::invalidParameter);
  if (auto wrong = checkPINHash(*shared, *pinHashEnc)) return *wrong;
  return {ctap::ok,
          cbor::encode(cbor::MapBuilder().add(2, cbor::bytes(aes256CbcEncrypt(*shared, pinToken_).value())).build())};
}

}  // namespace softkey
