/*
 * Answers CTAP2 requests from state held in memory: the PIN, its token, the key agreement key and
 * the credentials made so far. handle() decodes the CBOR parameters and passes them to one handler
 * per command. The credential handlers check the whole request first, with verifyPinAuth()
 * deciding what the PIN proof is worth, and only then return a reply or a closure to run after the
 * touch. makeCredentialAnswer() appends to the credential list that getAssertion() later searches,
 * and both answer builders sign the authenticator data they assemble. The closures capture this,
 * so the authenticator must outlive any pending touch.
 */
#include "FidoKit/SoftKey/SoftAuthenticator.hpp"

#include <algorithm>

namespace softkey {

namespace {

constexpr std::uint8_t cmdMakeCredential = 0x01;
constexpr std::uint8_t cmdGetAssertion = 0x02;
constexpr std::uint8_t cmdGetInfo = 0x04;
constexpr std::uint8_t cmdClientPIN = 0x06;

// Bits of the flags byte that follows the 32-byte relying party hash in the authenticator data. A
// touched registration with hmac-secret and no PIN gives 0x01 | 0x40 | 0x80 = 0xC1; with the PIN
// proved it is 0xC5.
constexpr std::uint8_t flagUserPresent = 0x01;
constexpr std::uint8_t flagUserVerified = 0x04;
constexpr std::uint8_t flagAttestedData = 0x40;
constexpr std::uint8_t flagExtensions = 0x80;

// COSE's number for ECDSA on P-256 with SHA-256, the one algorithm makeCredential() accepts.
constexpr std::int64_t es256 = -7;

Reply refuse(std::uint8_t status) { return {status, {}}; }
Reply answer(const cbor::Item& body) { return {ctap::ok, cbor::encode(body)}; }

// Writes the low width bytes, highest first: 48 with width 2 becomes 00 30. Width must lie between
// 1 and 4, since a shift of 32 or more is undefined for this type.
void appendBigEndian(Bytes& out, std::uint32_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

const char* commandName(Command command) {
  switch (command) {
    case Command::getInfo: return "getInfo";
    case Command::makeCredential: return "makeCredential";
    case Command::getAssertion: return "getAssertion";
    case Command::getRetries: return "clientPIN.getRetries";
    case Command::getKeyAgreement: return "clientPIN.getKeyAgreement";
    case Command::setPIN: return "clientPIN.setPIN";
    case Command::changePIN: return "clientPIN.changePIN";
    case Command::getPINToken: return "clientPIN.getPINToken";
    case Command::other: return "other";
  }
  // Only a value outside the enumerators gets here. Leaving default out of the switch lets
  // compilers warn when a new command has no name.
  return "other";
}

// The command byte settles everything but clientPIN, whose subcommand sits under key 2 of the
// parameters.
Command identify(std::uint8_t ctapCommand, ByteView parameters) {
  switch (ctapCommand) {
    case cmdGetInfo: return Command::getInfo;
    case cmdMakeCredential: return Command::makeCredential;
    case cmdGetAssertion: return Command::getAssertion;
    case cmdClientPIN: break;
    default: return Command::other;
  }
  const auto request = cbor::decode(parameters);
  // Parameters that do not decode, or that carry no integer subcommand, count as 0 and so end up
  // as Command::other.
  switch (request ? cbor::asInteger(cbor::find(request->get(), 2)).value_or(0) : 0) {
    case 1: return Command::getRetries;
    case 2: return Command::getKeyAgreement;
    case 3: return Command::setPIN;
    case 4: return Command::changePIN;
    case 5: return Command::getPINToken;
    default: return Command::other;
  }
}

SoftAuthenticator::SoftAuthenticator(AuthenticatorSettings settings)
    : settings_(settings), aaguid_(randomBytes(16)), keyAgreement_(EcKey::generate()), pinToken_(randomBytes(32)) {}

// Setting or removing the PIN also restores all 8 retries and ends the wrong-PIN streak.
// std::nullopt leaves the key without a PIN.
void SoftAuthenticator::setPIN(std::optional<Bytes> pin) {
  pin_ = std::move(pin);
  retries_ = maxRetries;
  wrongInARow_ = 0;
}

// The retry count, the PIN and the credentials survive. A pinAuth made with the earlier token no
// longer matches in verifyPinAuth().
void SoftAuthenticator::powerCycle() {
  keyAgreement_ = EcKey::generate();
  pinToken_ = randomBytes(32);
  wrongInARow_ = 0;
}

// Compares the id alone, whereas getAssertion() also requires the relying party to match.
bool SoftAuthenticator::holds(const Bytes& credentialID) const {
  return std::any_of(credentials_.begin(), credentials_.end(), [&](const auto& c) { return c.id == credentialID; });
}

// The setting can raise the minimum but not lower it: 6 gives 6, while 2 or no setting gives 4.
std::size_t SoftAuthenticator::minimumPINLength() const {
  return std::max<std::size_t>(4, static_cast<std::size_t>(settings_.minPINLength.value_or(4)));
}

Response SoftAuthenticator::handle(std::uint8_t ctapCommand, ByteView parameters) {
  // getInfo comes before the decoding because it takes no parameters, and an empty body would not
  // pass the map check below.
  if (ctapCommand == cmdGetInfo) return getInfo();
  // The decoded tree lives only until this call returns. Handlers must copy whatever their
  // closures need after the touch.
  const auto request = cbor::decode(parameters);
  if (!request || !cbor_isa_map(request->get())) return refuse(ctap::invalidCbor);
  switch (ctapCommand) {
    case cmdMakeCredential: return makeCredential(request->get());
    case cmdGetAssertion: return getAssertion(request->get());
    case cmdClientPIN: return clientPIN(request->get());
    default: return refuse(ctap::invalidCommand);
  }
}

Reply SoftAuthenticator::getInfo() const {
  cbor::MapBuilder options;
  options.add("rk", cbor::boolean(false))
      .add("up", cbor::boolean(true))
      .add("plat", cbor::boolean(false));
  // The options go in with the shortest name first, CTAP2's canonical key order, so alwaysUv (8
  // letters) stands between plat and clientPin (9).
  if (settings_.alwaysUv) options.add("alwaysUv", cbor::boolean(*settings_.alwaysUv));
  // Reported in either case: false tells the platform that a PIN is supported but not set yet.
  options.add("clientPin", cbor::boolean(pin_.has_value()));

  std::vector<cbor::Item> versions;
  versions.push_back(cbor::text("FIDO_2_0"));
  std::vector<cbor::Item> extensions;
  extensions.push_back(cbor::text("hmac-secret"));
  std::vector<cbor::Item> protocols;
  protocols.push_back(cbor::integer(1));

  cbor::MapBuilder info;
  info.add(1, cbor::array(std::move(versions)))
      .add(2, cbor::array(std::move(extensions)))
      .add(3, cbor::bytes(aaguid_))
      .add(4, options.build())
      .add(5, cbor::integer(1200))
      .add(6, cbor::array(std::move(protocols)));
  if (settings_.minPINLength) info.add(0x0D, cbor::integer(static_cast<std::int64_t>(*settings_.minPINLength)));
  return answer(info.build());
}

// pinAuthKey is the map key of pinAuth, and the protocol number is expected under the next one: 8
// and 9 for makeCredential, 6 and 7 for getAssertion.
SoftAuthenticator::Verification SoftAuthenticator::verifyPinAuth(const cbor_item_t* request, int pinAuthKey,
                                                                 const Bytes& clientDataHash,
                                                                 bool pinNeededWithoutAuth) const {
  const cbor_item_t* pinAuthItem = cbor::find(request, pinAuthKey);
  if (pinAuthItem == nullptr) {
    // Without a pinAuth the request may go on unverified, unless the caller demands a PIN or
    // alwaysUv is set to true.
    if (pinNeededWithoutAuth || settings_.alwaysUv.value_or(false)) return {refuse(ctap::pinRequired)};
    return {};
  }
  const auto pinAuth = cbor::asBytes(pinAuthItem);
  if (!pinAuth) return {refuse(ctap::invalidParameter)};
  // An empty pinAuth asks only for a touch; the answer then tells whether a
  // PIN is set.
  if (pinAuth->empty()) return {std::nullopt, true};
  // A missing protocol number is unequal to 1 as well, so it is refused the same way.
  if (cbor::asInteger(cbor::find(request, pinAuthKey + 1)) != 1) return {refuse(ctap::pinAuthInvalid)};
  if (!pin_) return {refuse(ctap::pinNotSet)};
  // The proof is the first 16 bytes of an HMAC over the client data hash, keyed with the current
  // PIN token. It shows knowledge of the token without sending it.
  if (left16(hmacSha256(pinToken_, clientDataHash)) != *pinAuth) return {refuse(ctap::pinAuthInvalid)};
  return {std::nullopt, false, true};
}

// pin_ is read when the closure runs, so the answer reflects the PIN state at the time of the
// touch.
AwaitPresence SoftAuthenticator::touchProbe() {
  return {[this] { return refuse(pin_ ? ctap::pinInvalid : ctap::pinNotSet); }};
}

// Everything that can be refused is refused before the touch. The credential itself is made only
// in the closure, so a request that is never touched leaves nothing behind.
Response SoftAuthenticator::makeCredential(const cbor_item_t* request) {
  const auto clientDataHash = cbor::asBytes(cbor::find(request, 1));
  const cbor_item_t* rp = cbor::find(request, 2);
  const cbor_item_t* user = cbor::find(request, 3);
  const cbor_item_t* algorithms = cbor::find(request, 4);
  if (!clientDataHash || rp == nullptr || user == nullptr || algorithms == nullptr) {
    return refuse(ctap::missingParameter);
  }
  const auto rpId = cbor::asText(cbor::find(rp, "id"));
  if (!rpId) return refuse(ctap::missingParameter);
  const auto offered = cbor::asArray(algorithms);
  // An entry counts only if both its algorithm and its type match. An empty list has no such entry
  // and is refused too.
  if (std::none_of(offered.begin(), offered.end(), [](const cbor_item_t* p) {
        return cbor::asInteger(cbor::find(p, "alg")) == es256 && cbor::asText(cbor::find(p, "type")) == "public-key";
      })) {
    return refuse(ctap::unsupportedAlgorithm);
  }
  const cbor_item_t* options = cbor::find(request, 7);
  // This key stores no credential and has no built-in user verification.
  if (cbor::asBool(cbor::find(options, "rk")).value_or(false) ||
      cbor::asBool(cbor::find(options, "uv")).value_or(false)) {
    return refuse(ctap::unsupportedOption);
  }
  const bool hmacSecret = cbor::asBool(cbor::find(cbor::find(request, 6), "hmac-secret")).value_or(false);

  // Once a PIN is set, registration requires it. getAssertion() passes false here and leaves the
  // PIN optional.
  const Verification uv = verifyPinAuth(request, 8, *clientDataHash, pin_.has_value());
  if (uv.refusal) return *uv.refusal;
  if (uv.probe) return touchProbe();
  return AwaitPresence{[this, rpId = *rpId, cdh = *clientDataHash, hmacSecret, verified = uv.verified] {
    return makeCredentialAnswer(rpId, cdh, hmacSecret, verified);
  }};
}

Reply SoftAuthenticator::makeCredentialAnswer(const std::string& rpId, const Bytes& clientDataHash, bool hmacSecret,
                                              bool verified) {
  // The braces follow the field order of Credential. The last two values are the hmac-secret keys
  // with and without user verification; both are Bytes, so swapping those fields would still
  // compile. signCount starts at 0.
  Credential credential{randomBytes(48), sha256(bytesOf(rpId)), EcKey::generate(), randomBytes(32),
                        randomBytes(32)};
  // The layout is fixed: hash (32 bytes), flags (1), counter (4), AAGUID (16), id length (2), id
  // (48), and from offset 103 the public key, then any extensions. The key needs no length because
  // CBOR marks its own end.
  Bytes authData = credential.rpIdHash;
  authData.push_back(static_cast<std::uint8_t>(flagUserPresent | flagAttestedData |
                                               (verified ? flagUserVerified : 0) | (hmacSecret ? flagExtensions : 0)));
  appendBigEndian(authData, credential.signCount, 4);
  authData.insert(authData.end(), aaguid_.begin(), aaguid_.end());
  appendBigEndian(authData, static_cast<std::uint32_t>(credential.id.size()), 2);
  authData.insert(authData.end(), credential.id.begin(), credential.id.end());
  const Bytes publicKey = cbor::encode(cbor::coseKey(credential.key, es256));
  authData.insert(authData.end(), publicKey.begin(), publicKey.end());
  if (hmacSecret) {
    const Bytes extensions = cbor::encode(cbor::MapBuilder().add("hmac-secret", cbor::boolean(true)).build());
    authData.insert(authData.end(), extensions.begin(), extensions.end());
  }
  // Self attestation: signed with the new credential's own key.
  const Bytes signature = credential.key.signES256(concat(authData, clientDataHash));
  // Moved only now, since the signature and the authenticator data above still read from it.
  credentials_.push_back(std::move(credential));
  return answer(cbor::MapBuilder()
                    .add(1, cbor::text("packed"))
                    .add(2, cbor::bytes(authData))
                    .add(3, cbor::MapBuilder().add("alg", cbor::integer(es256)).add("sig", cbor::bytes(signature)).build())
                    .build());
}

Response SoftAuthenticator::getAssertion(const cbor_item_t* request) {
  const auto rpId = cbor::asText(cbor::find(request, 1));
  const auto clientDataHash = cbor::asBytes(cbor::find(request, 2));
  if (!rpId || !clientDataHash) return refuse(ctap::missingParameter);
  const cbor_item_t* options = cbor::find(request, 5);
  // Presence is required unless the request says otherwise. Sending up as false is how a platform
  // asks silently whether a credential is held.
  const bool userPresence = cbor::asBool(cbor::find(options, "up")).value_or(true);
  const bool uvOption = cbor::asBool(cbor::find(options, "uv")).value_or(false);

  const Verification uv = verifyPinAuth(request, 6, *clientDataHash, false);
  if (uv.refusal) return *uv.refusal;
  if (uv.probe) return touchProbe();
  // Verification can only come from the PIN here, so asking for uv without a valid pinAuth cannot
  // be met.
  if (uvOption && !uv.verified) return refuse(ctap::unsupportedOption);

  // The first credential of the allow list that this key holds for the rp.
  const Bytes rpIdHash = sha256(bytesOf(*rpId));
  std::optional<std::size_t> found;
  // The platform's order decides, not the order of enrolment: if the key holds both B and A and
  // the list is B, A, then B is used.
  for (const cbor_item_t* entry : cbor::asArray(cbor::find(request, 3))) {
    const auto id = cbor::asBytes(cbor::find(entry, "id"));
    for (std::size_t i = 0; id && !found && i < credentials_.size(); ++i) {
      // Comparing the relying party hash too keeps a credential from answering under another
      // relying party, even when its id is known.
      if (credentials_[i].id == *id && credentials_[i].rpIdHash == rpIdHash) found = i;
    }
    if (found) break;
  }
  // Answered without waiting for a touch, so a platform can move on to another key at once.
  if (!found) return refuse(ctap::noCredentials);

  std::optional<std::pair<Bytes, Bytes>> saltsAndShared;
  if (const cbor_item_t* hmac = cbor::find(cbor::find(request, 4), "hmac-secret")) {
    const auto saltEnc = cbor::asBytes(cbor::find(hmac, 2));
    const auto saltAuth = cbor::asBytes(cbor::find(hmac, 3));
    if (!saltEnc || !saltAuth) return refuse(ctap::missingParameter);
    const auto shared = sharedSecret(cbor::find(hmac, 1));
    if (!shared) return refuse(ctap::invalidParameter);
    // The MAC covers the encrypted salts and is checked before they are decrypted, so altered
    // input stops here.
    if (left16(hmacSha256(*shared, *saltEnc)) != *saltAuth) return refuse(ctap::pinAuthInvalid);
    const auto salts = aes256CbcDecrypt(*shared, *saltEnc);
    // One salt is 32 bytes and two are 64; no other length is accepted.
    if (!salts || (salts->size() != 32 && salts->size() != 64)) return refuse(ctap::invalidLength);
    saltsAndShared.emplace(*salts, *shared);
  }

  // The closure keeps an index because a credential added before the touch could reallocate the
  // vector and leave a pointer dangling.
  auto finish = [this, index = *found, cdh = *clientDataHash, userPresence, verified = uv.verified, saltsAndShared] {
    return assertionAnswer(index, cdh, userPresence, verified, saltsAndShared);
  };
  // A silent request is answered at once, with the user-present flag left clear.
  if (!userPresence) return finish();
  return AwaitPresence{finish};
}

Reply SoftAuthenticator::assertionAnswer(std::size_t credentialIndex, const Bytes& clientDataHash, bool userPresent,
                                         bool verified,
                                         const std::optional<std::pair<Bytes, Bytes>>& hmacSaltsAndShared) {
  Credential& credential = credentials_[credentialIndex];
  // Raised before the authenticator data is built, so the first assertion reports 1 after the 0
  // given at registration.
  ++credential.signCount;

  std::optional<Bytes> extensions;
  // With HmacSecretOutput::missing the extensions stay empty, which also leaves their flag clear
  // below, even though salts were sent.
  if (hmacSaltsAndShared && settings_.hmacOutput != HmacSecretOutput::missing) {
    const auto& [salts, shared] = *hmacSaltsAndShared;
    // Outputs differ with and without user verification, as on real keys.
    const Bytes& credRandom = verified ? credential.credRandomWithUV : credential.credRandomWithoutUV;
    Bytes output = hmacSha256(credRandom, ByteView(salts).first(32));
    if (salts.size() == 64 || settings_.hmacOutput == HmacSecretOutput::long64) {
      // Two salts use bytes 32 to 63 as the second. With one salt, long64 needs something to fill
      // the second half, so it uses the same 32 bytes in reverse.
      const Bytes second = salts.size() == 64 ? Bytes(salts.begin() + 32, salts.end()) : Bytes(salts.rbegin(), salts.rbegin() + 32);
      const Bytes more = hmacSha256(credRandom, second);
      output.insert(output.end(), more.begin(), more.end());
    }
    // Cut after both halves are joined, so one salt and two salts alike end up as 16 bytes, still
    // a whole AES block.
    if (settings_.hmacOutput == HmacSecretOutput::short16) output.resize(16);
    extensions = cbor::encode(
        cbor::MapBuilder().add("hmac-secret", cbor::bytes(aes256CbcEncrypt(shared, output).value())).build());
  }

  // There is no attested data here, so extensions start at offset 37, right after the counter.
  // Touch, PIN and hmac-secret together give flags 0x01 | 0x04 | 0x80 = 0x85; a silent, unverified
  // request without extensions gives 0.
  Bytes authData = credential.rpIdHash;
  authData.push_back(static_cast<std::uint8_t>((userPresent ? flagUserPresent : 0) |
                                               (verified ? flagUserVerified : 0) | (extensions ? flagExtensions : 0)));
  appendBigEndian(authData, credential.signCount, 4);
  if (extensions) authData.insert(authData.end(), extensions->begin(), extensions->end());
  // Signed after the extensions are appended, so the signature covers the encrypted hmac-secret
  // output as well.
  const Bytes signature = credential.key.signES256(concat(authData, clientDataHash));

  return answer(cbor::MapBuilder()
                    .add(1, cbor::MapBuilder()
                                .add("id", cbor::bytes(credential.id))
                                .add("type", cbor::text("public-key"))
                                .build())
                    .add(2, cbor::bytes(authData))
                    .add(3, cbor::bytes(signature))
                    .build());
}

}  // namespace softkey
