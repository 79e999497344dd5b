// Key binding for a new unlocker, alone and as the whole key road of a drive:
// bind through the software key, wrap the master key, and unwrap it again
// with a second derive.
#include <algorithm>

#include "FenwardenCore/Base64URL.hpp"
#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/KeyHierarchy.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Randomness.hpp"
#include "FenwardenCore/VaultCrypto.hpp"
#include "FidoKit/VaultBinding.hpp"
#include "FidoTestSupport.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

// Records the order of what bind asks and answers as scripted.
class RecordingProvider : public FidoProvider {
 public:
  // The journal belongs to the test and must outlive the provider. The const methods below can
  // still append to it, because constness does not pass through a reference member.
  explicit RecordingProvider(std::vector<std::string>& journal) : journal_(journal) {}

  // When set, enroll answers with this error; when empty, it succeeds.
  std::optional<FenwardenError> enrollFailure;
  // Unlike the drive's own rpID, so that a test can tell which of the two bind hands to
  // deriveSecret.
  std::string enrolledRP = "somewhere.else";
  // Mutable because deriveSecret, which fills these in, is const in the interface.
  mutable std::string derivedRP;
  mutable Bytes derivedCredential, derivedSalt;
  mutable bool derivedWithPIN = false;

  void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const override {
    deliver(replyOn, std::move(done), Outcome<std::vector<AuthenticatorInfo>>::success({}));
  }
  void enroll(std::string, std::string userLabel, WeakExecutor replyOn,
              FidoDone<EnrolledCredential> done) const override {
    // Written before the failure check, so a refused enrolment still shows up in the journal.
    journal_.push_back("enroll " + userLabel);
    if (enrollFailure) {
      deliver(replyOn, std::move(done), Outcome<EnrolledCredential>::failure(*enrollFailure));
      return;
    }
    deliver(replyOn, std::move(done), Outcome<EnrolledCredential>::success({Bytes{1, 2, 3}, enrolledRP}));
  }
  void deriveSecret(std::string rpId, Bytes credentialID, Bytes salt, bool requirePIN, WeakExecutor replyOn,
                    FidoDone<SecureBytes> done) const override {
    journal_.push_back("derive");
    derivedRP = rpId;
    derivedCredential = credentialID;
    derivedSalt = salt;
    derivedWithPIN = requirePIN;
    deliver(replyOn, std::move(done), Outcome<SecureBytes>::success(SecureBytes(Bytes(32, 0xAB))));
  }

 private:
  std::vector<std::string>& journal_;
};

// Turns the callback-style bind into a plain call that returns its outcome, for any provider,
// scripted or real.
class FidoVaultBinding : public SoftKeyTest {
 protected:
  Outcome<BoundKey> bind(FidoProviderPtr fido, const Bytes& salt, bool requirePIN, std::vector<std::string>& journal,
                         const std::string& label = "KAVRI") {
    return replies.wait<BoundKey>([&](WeakExecutor ex, auto done) {
      VaultBinding::bind(
          fido, salt, requirePIN, label,
          [&journal](int touch, std::function<void()> proceed) {
            // The entry goes in before proceed runs, so "touch 1" stands ahead of whatever that
            // touch sets off, such as "enroll".
            journal.push_back("touch " + std::to_string(touch));
            proceed();
          },
          ex, done);
    });
  }
};

// Touches and provider calls share one journal, so a single comparison proves how they interleave.
// The credential {1, 2, 3} from enroll must reach both the derive and the bound key, and the 0xAB
// bytes from the derive must come out as the secret.
TEST_F(FidoVaultBinding, TouchOneEnrollTouchTwoDeriveUnderTheDrivesRelyingParty) {
  std::vector<std::string> journal;
  auto fido = std::make_shared<RecordingProvider>(journal);
  const Bytes salt(32, 0x5A);
  auto bound = bind(fido, salt, true, journal, "Backup key");
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(journal, (std::vector<std::string>{"touch 1", "enroll Backup key", "touch 2", "derive"}));
  EXPECT_EQ(fido->derivedRP, Header::rpID) << "not the rpID the enrolment reported";
  EXPECT_EQ(fido->derivedCredential, (Bytes{1, 2, 3}));
  EXPECT_EQ(fido->derivedSalt, salt);
  EXPECT_TRUE(fido->derivedWithPIN);
  EXPECT_EQ(bound.value().credentialID, (Bytes{1, 2, 3}));
  EXPECT_EQ(bound.value().secret, SecureBytes(Bytes(32, 0xAB)));
}

// The scripted error must come back with its code intact, and the journal must stop after the
// enrolment, with no second touch and no derive.
TEST_F(FidoVaultBinding, AFailedEnrolmentEndsTheBindingBeforeTheSecondTouch) {
  std::vector<std::string> journal;
  auto fido = std::make_shared<RecordingProvider>(journal);
  fido->enrollFailure = FenwardenError::pinRequired();
  EXPECT_EQ(errorOf(bind(fido, Bytes(32, 1), false, journal)).code(), Code::pinRequired);
  EXPECT_EQ(journal, (std::vector<std::string>{"touch 1", "enroll KAVRI"}));
}

TEST_F(FidoVaultBinding, TheWholeKeyRoadOfADriveThroughTheSoftwareKey) {
  std::vector<std::string> lines;
  // Installed before the key is plugged in, so the lines of both binding and unlocking are caught.
  // It writes to a local vector, so it has to be replaced before that vector goes away.
  Log::setSinkForTesting([&lines](std::string_view category, std::string_view line) {
    lines.push_back(std::string(category) + " " + std::string(line));
  });

  // The key's PIN and the probe's answer must be the same text, which is also searched for in the
  // log at the end.
  auto key = plug(withPIN("80235"));
  PINSourceProbe pins{"80235"};
  auto fido = provider(pins.source());
  const Bytes salt = Randomness::bytes(32);
  const SecureBytes vmk = KeyHierarchy::generateVMK();
  const std::string vaultID = "0f6f3e0c-2f61-4c8e-9a37-5b8f4f1f0c11";

  // Binding: two exchanges, the PIN asked once for the enrolment (the key
  // demands it) and once for the derive (the drive requires it).
  std::vector<std::string> journal;
  auto bound = bind(fido, salt, true, journal);
  ASSERT_TRUE(bound.ok()) << errorOf(bound).description();
  EXPECT_EQ(pins.asked, 2);
  // Just the touches appear here, as this provider does not write to the journal.
  EXPECT_EQ(journal, (std::vector<std::string>{"touch 1", "touch 2"}));
  const Unlocker unlocker = VaultCrypto::makeFidoUnlocker("u-01", "KAVRI Key", bound.value().credentialID, salt,
                                                          bound.value().secret, vmk, vaultID, "2024-05-01T10:00:00Z",
                                                          UnlockerType::fido2HmacSecret);
  // The copy is taken before the wipe and serves the log search alone. With the bound secret
  // wiped, the unlocking below has to get its own from a second derive.
  const Bytes boundSecret = copyOf(bound.value().secret);
  bound.value().secret.zeroize();
  EXPECT_EQ(unlocker.rpID, std::string(Header::rpID));

  // Unlocking later: the coordinator's road, from the header's texts.
  const Bytes storedCredential = Base64URL::decode(*unlocker.credentialID).value();
  // Read back from the unlocker's text rather than from the local salt, so the encoding round trip
  // is part of the test.
  const Bytes storedSalt = Base64URL::decode(*unlocker.salt).value();
  auto match = replies.wait<FidoProvider::UnlockerSecret>([&](WeakExecutor ex, auto done) {
    // The first candidate carries a made-up credential, 48 bytes of 0xEE, so the search has to
    // pass over u-00 and report u-01 as the match.
    fido->deriveFirstMatching(std::string(Header::rpID),
                              {{"u-00", Bytes(48, 0xEE), storedSalt}, {unlocker.id, storedCredential, storedSalt}},
                              true, ex, done);
  });
  ASSERT_TRUE(match.ok()) << errorOf(match).description();
  EXPECT_EQ(match.value().unlockerID, "u-01");
  // Closes the circle: the master key wrapped with the first derive's secret is unwrapped with the
  // second's.
  EXPECT_EQ(VaultCrypto::unwrapVMK(unlocker, match.value().secret, vaultID), vmk);

  // Nothing secret went to any log line.
  Log::setSinkForTesting({});
  // Two digits per byte, high half first: 0xAB becomes "ab".
  auto hex = [](const Bytes& b) {
    std::string out;
    for (auto c : b) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  // A leak could take either text form, so the salt and the bound secret are searched for in both
  // hex and Base64URL.
  const std::vector<std::string> secrets = {"80235", hex(salt), Base64URL::encode(salt), hex(boundSecret),
                                            Base64URL::encode(boundSecret), Base64URL::encode(vmk)};
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
