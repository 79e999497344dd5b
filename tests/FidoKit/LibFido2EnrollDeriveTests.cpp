// LibFido2Provider against the software key: listing, finding the key,
// enrolling and deriving, with and without a PIN.
#include "FidoTestSupport.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

// Each test plugs in soft keys, runs one or more operations through Calls, and then compares the
// outcome with what the keys logged. The logged counts show how many requests, and so how many
// touches or PIN prompts, a result cost. Enrolment comes first wherever a derive needs a
// credential the key really holds; made-up ids stand for credentials it lacks. Where enrolment
// could blur a count, the test takes a mark or an earlier count to compare with.
class FidoListing : public SoftKeyTest {};
class FidoEnrolment : public SoftKeyTest {};
class FidoDerivation : public SoftKeyTest {};

TEST_F(FidoListing, NoKeyIsAnEmptyListAndEveryKeyOperationFindsNoKey) {
  auto p = provider();
  auto listed = calls(*p).list();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value().empty());
  EXPECT_EQ(errorOf(calls(*p).enroll()).code(), Code::noAuthenticatorPresent);
  // The ids are made up, but the missing key is found out first, so the error is not
  // credentialNotOnThisKey.
  EXPECT_EQ(errorOf(calls(*p).derive(Bytes(32, 1), Bytes(32, 2), false)).code(), Code::noAuthenticatorPresent);
  EXPECT_EQ(errorOf(calls(*p).pinPolicy()).code(), Code::noAuthenticatorPresent);
  EXPECT_EQ(errorOf(calls(*p).awaitTouch(1)).code(), Code::noAuthenticatorPresent);
  EXPECT_EQ(FidoInFlight::shared().openCount(), 0u);
}

TEST_F(FidoListing, ListsEveryKeyByProductNameWithoutOpeningAny) {
  softkey::SoftKey::Settings nameless;
  nameless.product = "";  // what libfido2 reports on Linux when the key names no product
  auto first = plug();
  auto second = plug(nameless);
  auto listed = calls(*provider()).list();
  ASSERT_TRUE(listed.ok());
  // The order is the order of plugging in, and a key that gives no product name is shown as \"FIDO
  // Key\".
  EXPECT_EQ(listed.value(), (std::vector<AuthenticatorInfo>{{"KAVRI Soft Key", true}, {"FIDO Key", true}}));
  // Listing must not open a key, since an open handle could get in the way of another operation.
  EXPECT_EQ(first->count("open") + second->count("open"), 0u);
}

TEST_F(FidoListing, AListingThatFailsIsAnEmptyListNotAFailure) {
  plug();
  softkey::setListingFails(true);
  auto listed = calls(*provider()).list();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value().empty());
  // Finding a key goes through the same listing, so a failed listing looks like no key to an
  // enrolment as well.
  EXPECT_EQ(errorOf(calls(*provider()).enroll()).code(), Code::noAuthenticatorPresent);
}

TEST_F(FidoListing, WithoutAPathTheFirstListedKeyIsUsed) {
  auto first = plug();
  auto second = plug();
  ASSERT_TRUE(calls(*provider()).enroll().ok());
  EXPECT_EQ(first->credentialCount(), 1u);
  // The second key is not even opened, so a provider without a path does not try the keys in turn.
  EXPECT_EQ(second->count("open"), 0u);
}

TEST_F(FidoListing, AGivenPathIsOpenedEvenWhenTheListingDoesNotShowIt) {
  softkey::SoftKey::Settings hidden;
  hidden.listed = false;
  auto listedKey = plug();
  auto hiddenKey = plug(hidden);
  ASSERT_TRUE(calls(*provider({}, hiddenKey->path())).enroll().ok());
  EXPECT_EQ(hiddenKey->credentialCount(), 1u);
  EXPECT_EQ(listedKey->count("open"), 0u);

  listedKey->unplug();  // now nothing is listed at all
  // A path does not replace the listing altogether: when the listing is empty the operation ends
  // before the path is opened, although the hidden key is still plugged in.
  EXPECT_EQ(errorOf(calls(*provider({}, hiddenKey->path())).enroll()).code(), Code::noAuthenticatorPresent);
  EXPECT_EQ(hiddenKey->credentialCount(), 1u);
}

TEST_F(FidoEnrolment, AKeyWithoutPINEnrollsWithOneRequestAndNeverAsksForAPIN) {
  auto key = plug();
  // The probe has a PIN ready, so a count of zero shows that the provider did not ask, not that
  // there was nothing to give.
  PINSourceProbe pins{"1234"};
  auto enrolled = calls(*provider(pins.source())).enroll("drives.example", "KAVRI");
  // The streamed text is evaluated only when the assertion fails, so errorOf() is not called on a
  // success here.
  ASSERT_TRUE(enrolled.ok()) << errorOf(enrolled).description();
  EXPECT_EQ(enrolled.value().rpID, "drives.example");
  EXPECT_TRUE(key->holds(enrolled.value().credentialID));
  EXPECT_EQ(key->count("makeCredential"), 1u);
  EXPECT_EQ(pins.asked, 0);
}

TEST_F(FidoEnrolment, AKeyWithAPINAsksForItOnceAndRepeatsTheRequestOnce) {
  auto key = plug(withPIN("4321"));
  PINSourceProbe pins{"4321"};
  auto enrolled = calls(*provider(pins.source())).enroll();
  ASSERT_TRUE(enrolled.ok()) << errorOf(enrolled).description();
  EXPECT_EQ(pins.asked, 1);
  // The first request goes out without a PIN and is refused; the PIN is then fetched, exchanged
  // for one token, and the second request succeeds.
  EXPECT_EQ(key->count("makeCredential"), 2u);
  EXPECT_EQ(key->count("clientPIN.getPINToken"), 1u);
  EXPECT_TRUE(key->holds(enrolled.value().credentialID));
}

TEST_F(FidoEnrolment, NoPINFromTheSourceIsPINRequiredWithoutASecondRequest) {
  auto key = plug(withPIN("4321"));
  PINSourceProbe pins{std::nullopt};
  EXPECT_EQ(errorOf(calls(*provider(pins.source())).enroll()).code(), Code::pinRequired);
  EXPECT_EQ(pins.asked, 1);
  // The one request is the first, without a PIN, whose refusal made the provider ask the source.
  EXPECT_EQ(key->count("makeCredential"), 1u);
  EXPECT_EQ(key->credentialCount(), 0u);
}

TEST_F(FidoEnrolment, AWrongPINIsPINInvalidWithTheRetriesTheKeyReports) {
  auto key = plug(withPIN("4321"));
  PINSourceProbe pins{"9999"};
  auto error = errorOf(calls(*provider(pins.source())).enroll());
  EXPECT_EQ(error.code(), Code::pinInvalid);
  // A fresh key allows 8 tries, so one wrong PIN leaves 7, and the error must carry the same
  // figure as the key.
  EXPECT_EQ(error.retriesLeft(), softkey::SoftAuthenticator::maxRetries - 1);
  EXPECT_EQ(key->pinRetries(), error.retriesLeft());
  // The wrong PIN already fails at the token exchange, so the repeated makeCredential is not sent.
  EXPECT_EQ(key->count("makeCredential"), 1u);  // no further retry
}

TEST_F(FidoDerivation, TheSameCredentialAndSaltGiveTheSameSecretAndAnotherSaltAnother) {
  auto key = plug();
  const Bytes credential = enrolledOn(key);
  auto p = provider();
  auto one = calls(*p).derive(credential, Bytes(32, 1), false);
  auto again = calls(*p).derive(credential, Bytes(32, 1), false);
  auto other = calls(*p).derive(credential, Bytes(32, 2), false);
  // All three are checked before any value() is read below.
  ASSERT_TRUE(one.ok() && again.ok() && other.ok());
  EXPECT_EQ(one.value().size(), 32u);
  EXPECT_EQ(one.value(), again.value());
  EXPECT_FALSE(one.value() == other.value());
}

TEST_F(FidoDerivation, WithoutRequirePINThePINSourceIsNeverAsked) {
  auto key = plug(withPIN("4321"));
  const Bytes credential = enrolledOn(key, "4321");
  PINSourceProbe pins{"4321"};
  // The key has a PIN, but a derive without requirePIN goes through without it and does not
  // prompt.
  EXPECT_TRUE(calls(*provider(pins.source())).derive(credential, Bytes(32, 1), false).ok());
  EXPECT_EQ(pins.asked, 0);
}

TEST_F(FidoDerivation, RequirePINAsksForThePINBeforeTheRequestIsSent) {
  auto key = plug(withPIN("4321"));
  const Bytes credential = enrolledOn(key, "4321");
  PINSourceProbe pins{"4321"};
  // Enrolment also opened the key and used the PIN, so the search for first events has to start
  // after it.
  const auto mark = softkey::nextSequence();
  auto secret = calls(*provider(pins.source())).derive(credential, Bytes(32, 1), true);
  ASSERT_TRUE(secret.ok()) << errorOf(secret).description();
  EXPECT_EQ(pins.asked, 1);
  // Opening the key comes first; every PIN or assertion exchange after the PIN.
  EXPECT_LT(key->first("open", mark).value(), pins.askedAt.load());
  // Key agreement is the first step of handing over a PIN, so asking before it means that nothing
  // about the PIN had been exchanged yet. The full order is open, ask, key agreement, assertion.
  EXPECT_LT(pins.askedAt.load(), key->first("clientPIN.getKeyAgreement", mark).value());
  EXPECT_LT(pins.askedAt.load(), key->first("getAssertion", mark).value());
}

TEST_F(FidoDerivation, RequirePINAsksForThePINAlsoWhenTheKeyLacksTheCredential) {
  auto key = plug(withPIN("4321"));
  PINSourceProbe pins{"4321"};
  EXPECT_EQ(errorOf(calls(*provider(pins.source())).derive(Bytes(48, 7), Bytes(32, 1), true)).code(),
            Code::credentialNotOnThisKey);
  // The prompt comes before any assertion, so the provider cannot yet know that the key lacks the
  // credential.
  EXPECT_EQ(pins.asked, 1);
}

TEST_F(FidoDerivation, RequirePINWithNoPINAvailableFailsBeforeAnythingIsSent) {
  auto key = plug(withPIN("4321"));
  const Bytes credential = enrolledOn(key, "4321");
  PINSourceProbe pins{std::nullopt};
  // Comparing with an earlier count keeps the check independent of what the enrolment sent.
  const auto before = key->count("getAssertion");
  EXPECT_EQ(errorOf(calls(*provider(pins.source())).derive(credential, Bytes(32, 1), true)).code(),
            Code::pinRequired);
  EXPECT_EQ(key->count("getAssertion"), before);
}

TEST_F(FidoDerivation, AKeyDemandingItsPINWithoutRequirePINIsPINRequiredAndTheSourceIsNotAsked) {
  softkey::SoftKey::Settings settings = withPIN("4321");
  // Makes the key insist on its PIN for every assertion, even when the caller did not ask for one.
  settings.authenticator.alwaysUv = true;
  auto key = plug(settings);
  PINSourceProbe pins{"4321"};
  // The key refuses for want of a PIN before the unknown credential matters, so the made-up id
  // does not lead to credentialNotOnThisKey.
  EXPECT_EQ(errorOf(calls(*provider(pins.source())).derive(Bytes(48, 7), Bytes(32, 1), false)).code(),
            Code::pinRequired);
  EXPECT_EQ(pins.asked, 0);
  // One request and no second try: unlike an enrolment, a derive does not answer this refusal by
  // fetching a PIN.
  EXPECT_EQ(key->count("getAssertion"), 1u);
}

TEST_F(FidoDerivation, AKeyWithoutTheCredentialIsCredentialNotOnThisKey) {
  auto key = plug();
  // The key holds a credential of its own, so the failure is about the id asked for and not about
  // an empty key.
  enrolledOn(key);
  EXPECT_EQ(errorOf(calls(*provider()).derive(Bytes(48, 9), Bytes(32, 1), false)).code(),
            Code::credentialNotOnThisKey);
}

TEST_F(FidoDerivation, AnOutputThatIsNotExactly32BytesIsUnwrapFailed) {
  auto key = plug();
  const Bytes credential = enrolledOn(key);
  // A wrong length is refused outright, neither padded nor cut: a 64-byte output does contain 32
  // bytes, yet it must fail too.
  for (auto output : {softkey::HmacSecretOutput::missing, softkey::HmacSecretOutput::short16,
                      softkey::HmacSecretOutput::long64}) {
    key->setHmacSecretOutput(output);
    EXPECT_EQ(errorOf(calls(*provider()).derive(credential, Bytes(32, 1), false)).code(), Code::unwrapFailed)
        << static_cast<int>(output);
  }
}

TEST_F(FidoDerivation, AMultiDeriveAnswersWithTheCredentialTheKeyHolds) {
  auto key = plug();
  const Bytes held = enrolledOn(key);
  const Bytes foreign(48, 0x66);
  auto p = provider();
  // The foreign id is put first, so an answer that simply named the first id would be caught.
  auto answer = calls(*p).deriveMulti({foreign, held}, Bytes(32, 1), false);
  ASSERT_TRUE(answer.ok()) << errorOf(answer).description();
  EXPECT_EQ(answer.value().credentialID, held);
  EXPECT_EQ(answer.value().secret, calls(*p).derive(held, Bytes(32, 1), false).value());
  // One request came from the multi derive and one from the single derive in the check above, so
  // the two ids together cost one touch.
  EXPECT_EQ(key->count("getAssertion"), 2u);

  EXPECT_EQ(errorOf(calls(*p).deriveMulti({foreign}, Bytes(32, 1), false)).code(), Code::credentialNotOnThisKey);
  // An empty list gives the same error as a list without a match.
  EXPECT_EQ(errorOf(calls(*p).deriveMulti({}, Bytes(32, 1), false)).code(), Code::credentialNotOnThisKey);
}

TEST_F(FidoDerivation, FirstMatchingWithOneSaltCostsOneTouchForEveryCandidate) {
  auto key = plug();
  const Bytes held = enrolledOn(key);
  const Bytes salt(32, 0x5A);
  auto p = provider();
  // The matching candidate is last. Trying them in turn would cost three requests; because the
  // salts are equal, one request can carry all three ids.
  auto match = calls(*p).firstMatching(
      {{"u-01", Bytes(48, 1), salt}, {"u-02", Bytes(48, 2), salt}, {"u-03", held, salt}}, false);
  ASSERT_TRUE(match.ok()) << errorOf(match).description();
  // The key answers with a credential, and the provider must map it back to the candidate's
  // unlocker id.
  EXPECT_EQ(match.value().unlockerID, "u-03");
  EXPECT_EQ(key->count("getAssertion"), 1u);
}

}  // namespace
