// The providers that need no hardware: the simulated key and the two
// placeholders that behave as if no key were ever plugged in.
#include "FidoKit/MockFidoProvider.hpp"
#include "FidoKit/PlaceholderFidoProviders.hpp"
#include "ManualRun.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

using Code = FenwardenError::Code;

Bytes bytes(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

class SimulatedFidoProviders : public ManualRun {
 protected:
  // Every derivation asks under the relying party "rp" with the same flag, so only the id and the
  // salt vary between calls. The Outcome is handed back whole, which lets one helper serve tests
  // that expect a secret and tests that expect an error.
  Outcome<SecureBytes> derive(const FidoProvider& p, const Bytes& id, const Bytes& salt) {
    return run<SecureBytes>([&](WeakExecutor ex, auto done) { p.deriveSecret("rp", id, salt, true, ex, done); });
  }
};

// The two providers differ in name and in how they hold ids, yet must agree on the secret for the
// same pair. Changing the salt from 0x51 to 0x52 bytes, or the id from 0xC1 to 0xC2 bytes, must
// give another secret.
TEST_F(SimulatedFidoProviders, SecretsAreAFixedFunctionOfCredentialAndSalt) {
  const Bytes c = bytes(32, 0xC1), s = bytes(32, 0x51);
  auto first = std::make_shared<MockFidoProvider>(std::nullopt, "One");
  // The set has to contain c, or the second provider would refuse the derivation instead of giving
  // a secret to compare.
  auto second = std::make_shared<MockFidoProvider>(std::set<Bytes>{c, bytes(8, 1)}, "Two");
  const SecureBytes a = derive(*first, c, s).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, derive(*second, c, s).value());
  EXPECT_FALSE(a == derive(*first, c, bytes(32, 0x52)).value());
  EXPECT_FALSE(a == derive(*first, bytes(32, 0xC2), s).value());
}

TEST_F(SimulatedFidoProviders, SecretMatchesItsPublishedDefinition) {
  // SHA-256("Galvor-quintet" || id) keys an HMAC-SHA256 over the salt. Vector
  // computed independently (Python hashlib/hmac) for id = 32 x 0x01 and
  // salt = 32 x 0x02; it must not change, or simulated drives stop opening.
  const SecureBytes secret = MockFidoProvider::simulatedSecret(bytes(32, 1), bytes(32, 2));
  const Bytes expected = {0xb1, 0x2d, 0x50, 0xe1, 0x46, 0x0b, 0x0a, 0x72, 0xb8, 0x66, 0x9b, 0x5c, 0xb2, 0x83, 0xa7, 0xd0,
                          0xd4, 0xf7, 0x7a, 0x53, 0x61, 0x25, 0x74, 0x57, 0xc6, 0x6f, 0xf7, 0x34, 0x50, 0xb4, 0xe1, 0xe5};
  EXPECT_EQ(Bytes(secret.bytes().begin(), secret.bytes().end()), expected);
}

// With std::nullopt there is no list to check against, so even a five-byte id that was never
// enrolled derives a secret. Given a set, an id outside it fails with credentialNotOnThisKey.
TEST_F(SimulatedFidoProviders, WithoutASetEveryIdIsHeldAndWithASetOnlyItsIds) {
  auto any = std::make_shared<MockFidoProvider>(std::nullopt, "Any");
  EXPECT_TRUE(derive(*any, bytes(5, 9), bytes(32, 0)).ok());
  // Both ids are four bytes long, so the refusal can only come from their content.
  auto onlyA = std::make_shared<MockFidoProvider>(std::set<Bytes>{bytes(4, 'A')}, "A");
  EXPECT_EQ(codeOf(derive(*onlyA, bytes(4, 'B'), bytes(32, 0)).error()), Code::credentialNotOnThisKey);
}

// A candidate the provider does not hold must not end the search. Here u1 names b, which is not in
// the set, and u2 names a, which is.
TEST_F(SimulatedFidoProviders, OneSaltRoadGoesPastAMissingCredentialToTheHeldOne) {
  const Bytes a = bytes(4, 'A'), b = bytes(4, 'B'), s = bytes(32, 'S');
  auto onlyA = std::make_shared<MockFidoProvider>(std::set<Bytes>{a}, "A");
  auto outcome = run<FidoProvider::UnlockerSecret>([&](WeakExecutor ex, auto done) {
    onlyA->deriveFirstMatching("rp", {{"u1", b, s}, {"u2", a, s}}, false, ex, done);
  });
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().unlockerID, "u2");
  // Comparing with the secret for a shows that the id and the secret come from the same candidate,
  // and not u2's name with a secret made from b.
  EXPECT_EQ(outcome.value().secret, MockFidoProvider::simulatedSecret(a, s));
}

// Two enrolments with identical arguments must still give different ids, while the relying party
// comes back unchanged.
TEST_F(SimulatedFidoProviders, EnrolmentsMakeFreshIdsUnderTheGivenRelyingParty) {
  auto mock = std::make_shared<MockFidoProvider>(std::nullopt, "Mock");
  auto enroll = [&] {
    return run<EnrolledCredential>([&](WeakExecutor ex, auto done) { mock->enroll("rp.example", "label", ex, done); })
        .value();
  };
  const auto one = enroll(), two = enroll();
  EXPECT_EQ(one.credentialID.size(), 32u);
  EXPECT_NE(one.credentialID, two.credentialID);
  EXPECT_EQ(one.rpID, "rp.example");
  EXPECT_EQ(two.rpID, "rp.example");
}

// The calls go through FidoProviderPtr, so they test what a caller holding only the interface
// gets. The constructor's third argument, 6, must come through; without it the answer is 4. The
// placeholders answer 4 as well, although their other requests fail for want of a key.
TEST_F(SimulatedFidoProviders, MinimumPINLengthThroughTheInterfaceIsTheProvidersOwn) {
  const struct {
    FidoProviderPtr provider;
    int expected;
  } cases[] = {
      {std::make_shared<MockFidoProvider>(std::nullopt, "Six", 6), 6},
      {std::make_shared<MockFidoProvider>(std::nullopt, "Plain"), 4},
      {std::make_shared<RouteAFidoProvider>(), 4},
      {std::make_shared<RouteBFidoProvider>(), 4},
  };
  for (const auto& c : cases) {
    auto length = run<int>([&](WeakExecutor ex, auto done) { c.provider->minimumPINLength(ex, done); });
    EXPECT_EQ(length.value(), c.expected);
  }
}

TEST_F(SimulatedFidoProviders, ListsItselfAndKeepsTheInterfaceDefaults) {
  auto mock = std::make_shared<MockFidoProvider>(std::nullopt, "Simulated Key");
  auto listed = run<std::vector<AuthenticatorInfo>>(
      [&](WeakExecutor ex, auto done) { mock->listAuthenticators(ex, done); });
  EXPECT_EQ(listed.value(), (std::vector<AuthenticatorInfo>{{"Simulated Key", true}}));
  EXPECT_EQ(run<PINPolicy>([&](WeakExecutor ex, auto done) { mock->keyPINPolicy(ex, done); }).value(),
            PINPolicy::none);
  // The provider lists itself as an authenticator, yet setting a PIN on it fails as if no key were
  // there.
  auto set = run<void>([&](WeakExecutor ex, auto done) {
    mock->setPIN(SecureBytes::fromText("1234"), std::nullopt, ex, done);
  });
  EXPECT_EQ(codeOf(set.error()), Code::noAuthenticatorPresent);
}

// Deriving from the fixture above brings in run() and codeOf(). The class is a template because
// googletest instantiates typed suites once per listed type.
template <class Placeholder>
class PlaceholderFidoProviders : public SimulatedFidoProviders {};
using Placeholders = ::testing::Types<RouteAFidoProvider, RouteBFidoProvider>;
TYPED_TEST_SUITE(PlaceholderFidoProviders, Placeholders);

// The base class depends on TypeParam here, so inherited members need this->, and run needs the
// template keyword before its explicit argument.
TYPED_TEST(PlaceholderFidoProviders, BehavesAsIfNoKeyWereEverPluggedIn) {
  auto p = std::make_shared<TypeParam>();
  auto listed = this->template run<std::vector<AuthenticatorInfo>>(
      [&](WeakExecutor ex, auto done) { p->listAuthenticators(ex, done); });
  EXPECT_EQ(this->codeOf(listed.error()), Code::noAuthenticatorPresent);  // a failure, not an empty list
  auto enrolled =
      this->template run<EnrolledCredential>([&](WeakExecutor ex, auto done) { p->enroll("rp", "l", ex, done); });
  EXPECT_EQ(this->codeOf(enrolled.error()), Code::noAuthenticatorPresent);

  const Bytes s(32, 1);
  auto twoOfOneSalt = this->template run<FidoProvider::UnlockerSecret>([&](WeakExecutor ex, auto done) {
    p->deriveFirstMatching("rp", {{"u1", Bytes(4, 1), s}, {"u2", Bytes(4, 2), s}}, false, ex, done);
  });
  EXPECT_EQ(this->codeOf(twoOfOneSalt.error()), Code::noAuthenticatorPresent);
  // With no candidates the answer is credentialNotOnThisKey, even though no key is present either.
  // The empty list therefore takes precedence over the missing key, unlike the two-candidate
  // request above.
  auto none = this->template run<FidoProvider::UnlockerSecret>(
      [&](WeakExecutor ex, auto done) { p->deriveFirstMatching("rp", {}, false, ex, done); });
  EXPECT_EQ(this->codeOf(none.error()), Code::credentialNotOnThisKey);
}

}  // namespace
