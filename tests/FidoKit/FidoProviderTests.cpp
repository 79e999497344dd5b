// The interface's own behaviour: deriveFirstMatching, the default
// deriveSecretMulti and the defaults, against a provider whose answers the
// test scripts. Answers are driven by a ManualExecutor, so every step runs on
// the test's thread, in order.
#include <algorithm>
#include <map>

#include "ManualRun.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

using Code = FenwardenError::Code;

// Each letter gives a distinct, repeatable value: id('a') is four bytes of 'a' and salt('s') is 32
// bytes of 's'.
Bytes id(char c) { return Bytes(4, static_cast<std::uint8_t>(c)); }
Bytes salt(char c) { return Bytes(32, static_cast<std::uint8_t>(c)); }

// deriveSecret answers from a table keyed by credential id (an absent id is
// not on the key); deriveSecretMulti answers as scripted when a script is
// given, else runs the interface's default. Every call is recorded.
class ScriptedProvider : public FidoProvider {
 public:
  struct DeriveCall {
    Bytes credentialID;
    Bytes salt;
  };

  std::map<Bytes, std::optional<FenwardenError>> failures;  // id -> error; absent id -> not on key
  std::vector<Bytes> heldIds;
  // While this is set, each multi-derive gets a copy of it, so it has to be reset or replaced to
  // change the answer.
  std::optional<Outcome<CredentialSecret>> multiAnswer;

  // The interface's operations are const, so the call records have to be mutable.
  mutable std::vector<DeriveCall> deriveCalls;
  mutable std::vector<std::vector<Bytes>> multiCalls;

  void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const override {
    deliver(replyOn, std::move(done), Outcome<std::vector<AuthenticatorInfo>>::success({}));
  }
  void enroll(std::string, std::string, WeakExecutor replyOn, FidoDone<EnrolledCredential> done) const override {
    deliver(replyOn, std::move(done), Outcome<EnrolledCredential>::failure(FenwardenError::noAuthenticatorPresent()));
  }
  void deriveSecret(std::string, Bytes credentialID, Bytes s, bool, WeakExecutor replyOn,
                    FidoDone<SecureBytes> done) const override {
    // Recorded before the answer is chosen, so failed attempts count too.
    deriveCalls.push_back({credentialID, s});
    // A scripted error wins over heldIds. An id with no entry, or with an empty one, falls through
    // to the heldIds check.
    if (auto it = failures.find(credentialID); it != failures.end() && it->second) {
      deliver(replyOn, std::move(done), Outcome<SecureBytes>::failure(*it->second));
    } else if (std::find(heldIds.begin(), heldIds.end(), credentialID) != heldIds.end()) {
      // The secret depends on both inputs, with nothing random in it. The four id bytes and 32
      // salt bytes make 36, cut to 32, so id('a') with salt('s') gives four 'a' bytes and 28 's'
      // bytes.
      Bytes material = credentialID;
      material.insert(material.end(), s.begin(), s.end());
      material.resize(32);
      deliver(replyOn, std::move(done), Outcome<SecureBytes>::success(SecureBytes(material)));
    } else {
      deliver(replyOn, std::move(done), Outcome<SecureBytes>::failure(FenwardenError::credentialNotOnThisKey()));
    }
  }
  void deriveSecretMulti(std::string rpId, std::vector<Bytes> ids, Bytes s, bool requirePIN, WeakExecutor replyOn,
                         FidoDone<CredentialSecret> done) const override {
    // Counts scripted and default answers alike, so an empty multiCalls proves that this operation
    // was not used at all.
    multiCalls.push_back(ids);
    if (multiAnswer) {
      deliver(replyOn, std::move(done), *multiAnswer);
      return;
    }
    // The qualified name calls the base version directly, where a plain call would recurse into
    // this override. The base version reaches deriveSecret through the virtual call, so its
    // attempts appear in deriveCalls.
    FidoProvider::deriveSecretMulti(std::move(rpId), std::move(ids), std::move(s), requirePIN, replyOn,
                                    std::move(done));
  }
};

// The interface with nothing but the three operations it requires.
class BareProvider : public FidoProvider {
 public:
  void listAuthenticators(WeakExecutor replyOn, FidoDone<std::vector<AuthenticatorInfo>> done) const override {
    deliver(replyOn, std::move(done), Outcome<std::vector<AuthenticatorInfo>>::success({}));
  }
  void enroll(std::string, std::string, WeakExecutor replyOn, FidoDone<EnrolledCredential> done) const override {
    deliver(replyOn, std::move(done), Outcome<EnrolledCredential>::failure(FenwardenError::noAuthenticatorPresent()));
  }
  void deriveSecret(std::string, Bytes, Bytes, bool, WeakExecutor replyOn, FidoDone<SecureBytes> done) const override {
    deliver(replyOn, std::move(done), Outcome<SecureBytes>::failure(FenwardenError::credentialNotOnThisKey()));
  }
};

class FidoProviderInterface : public ManualRun {
 protected:
  // Runs one deriveFirstMatching and hands back its outcome. The lambda moves candidates out, so
  // it is good for a single call.
  Outcome<FidoProvider::UnlockerSecret> firstMatching(const FidoProvider& p,
                                                      std::vector<FidoProvider::Candidate> candidates,
                                                      bool requirePIN = false) {
    return run<FidoProvider::UnlockerSecret>([&](WeakExecutor ex, auto done) {
      p.deriveFirstMatching("rp", std::move(candidates), requirePIN, ex, std::move(done));
    });
  }

  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

TEST_F(FidoProviderInterface, NoCandidatesFailWithoutAskingTheKey) {
  auto outcome = firstMatching(*provider, {});
  // An empty list gives the same error as a key that holds none of the credentials, so a caller
  // has one case to handle.
  EXPECT_EQ(codeOf(outcome.error()), Code::credentialNotOnThisKey);
  EXPECT_TRUE(provider->deriveCalls.empty());
  EXPECT_TRUE(provider->multiCalls.empty());
}

TEST_F(FidoProviderInterface, OneCandidateIsOneDeriveNeverAMultiDerive) {
  provider->heldIds = {id('a')};
  auto outcome = firstMatching(*provider, {{"u-01", id('a'), salt('s')}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().unlockerID, "u-01");
  EXPECT_TRUE(provider->multiCalls.empty());
  ASSERT_EQ(provider->deriveCalls.size(), 1u);
  EXPECT_EQ(provider->deriveCalls[0].salt, salt('s'));
}

TEST_F(FidoProviderInterface, OneSaltTakesOneMultiDeriveAndMapsTheAnswerToItsUnlocker) {
  // The scripted answer names a credential, not an unlocker. The code under test has to find that
  // id among the candidates, which here leads from 'b' to "u-02".
  provider->multiAnswer = Outcome<FidoProvider::CredentialSecret>::success({id('b'), SecureBytes::random(32)});
  auto outcome = firstMatching(*provider, {{"u-01", id('a'), salt('s')}, {"u-02", id('b'), salt('s')}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().unlockerID, "u-02");
  ASSERT_EQ(provider->multiCalls.size(), 1u);
  EXPECT_EQ(provider->multiCalls[0], (std::vector<Bytes>{id('a'), id('b')}));
  EXPECT_TRUE(provider->deriveCalls.empty());
}

TEST_F(FidoProviderInterface, TwoCandidatesWithOneCredentialYieldTheFirstUnlocker) {
  provider->multiAnswer = Outcome<FidoProvider::CredentialSecret>::success({id('a'), SecureBytes::random(32)});
  auto outcome = firstMatching(*provider, {{"u-01", id('a'), salt('s')}, {"u-02", id('a'), salt('s')}});
  ASSERT_TRUE(outcome.ok());
  // Both candidates match the answered id, and the earlier one in the list wins.
  EXPECT_EQ(outcome.value().unlockerID, "u-01");
  EXPECT_EQ(provider->multiCalls[0], (std::vector<Bytes>{id('a'), id('a')}));  // duplicates kept
}

TEST_F(FidoProviderInterface, AnAnswerOutsideTheCandidatesIsNotOnThisKeyAndItsSecretIsWiped) {
  // Random bytes are practically never all zero, so finding zeros at the end shows that the buffer
  // was wiped.
  SecureBytes stray = SecureBytes::random(32);
  provider->multiAnswer = Outcome<FidoProvider::CredentialSecret>::success({id('z'), stray});
  auto outcome = firstMatching(*provider, {{"u-01", id('a'), salt('s')}, {"u-02", id('b'), salt('s')}});
  EXPECT_EQ(codeOf(outcome.error()), Code::credentialNotOnThisKey);
  provider->multiAnswer.reset();  // drop the scripted copy; `stray` shares the buffer
  EXPECT_EQ(stray, SecureBytes(Bytes(32, 0)));
}

TEST_F(FidoProviderInterface, AOneSaltFailureIsPassedOnWithoutFallingBackToOneByOne) {
  // Even a missing credential must not start a second round: the single request already covered
  // every id, and asking one by one would only repeat it.
  for (auto failure : {FenwardenError::credentialNotOnThisKey(), FenwardenError::cancelled()}) {
    // Cleared so that the count below covers this round alone. deriveCalls needs no clearing, as
    // it must stay empty throughout.
    provider->multiCalls.clear();
    provider->multiAnswer = Outcome<FidoProvider::CredentialSecret>::failure(failure);
    auto outcome = firstMatching(*provider, {{"u-01", id('a'), salt('s')}, {"u-02", id('b'), salt('s')}});
    EXPECT_EQ(codeOf(outcome.error()), failure.code());
    EXPECT_EQ(provider->multiCalls.size(), 1u);
    EXPECT_TRUE(provider->deriveCalls.empty());
  }
}

TEST_F(FidoProviderInterface, SaltsThatDifferGoOneByOneUntilTheKeyHoldsOne) {
  provider->heldIds = {id('c')};
  // The first two candidates share a salt, yet they are not grouped: one differing salt is enough
  // to send the whole list down the one-by-one path, giving three derives and no multi-derive.
  auto outcome = firstMatching(
      *provider, {{"u-01", id('a'), salt('A')}, {"u-02", id('b'), salt('A')}, {"u-03", id('c'), salt('B')}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().unlockerID, "u-03");
  EXPECT_TRUE(provider->multiCalls.empty());
  ASSERT_EQ(provider->deriveCalls.size(), 3u);
  EXPECT_EQ(provider->deriveCalls[2].salt, salt('B'));  // each candidate with its own salt
}

TEST_F(FidoProviderInterface, OneByOneStopsAtTheFirstFailureThatIsNotAMissingCredential) {
  // The second candidate would succeed, so the single recorded call shows that the error on the
  // first one ended the search.
  provider->heldIds = {id('b')};
  provider->failures[id('a')] = FenwardenError::pinRequired();
  auto outcome = firstMatching(*provider, {{"u-01", id('a'), salt('A')}, {"u-02", id('b'), salt('B')}});
  EXPECT_EQ(codeOf(outcome.error()), Code::pinRequired);
  EXPECT_EQ(provider->deriveCalls.size(), 1u);
}

TEST_F(FidoProviderInterface, OneByOneWithNoHeldCredentialIsNotOnThisKey) {
  auto outcome = firstMatching(*provider, {{"u-01", id('a'), salt('A')}, {"u-02", id('b'), salt('B')}});
  EXPECT_EQ(codeOf(outcome.error()), Code::credentialNotOnThisKey);
  // A missing credential does not end the search, so both candidates are tried before the error is
  // reported.
  EXPECT_EQ(provider->deriveCalls.size(), 2u);
}

TEST_F(FidoProviderInterface, DefaultMultiDeriveTriesInOrderAndAnswersWithTheHeldId) {
  // No multiAnswer is set, so the interface's default runs. It asks for 'a', then 'b', and stops
  // there: 'c' is held too but is never asked for, which leaves two calls.
  provider->heldIds = {id('b'), id('c')};
  auto outcome = run<FidoProvider::CredentialSecret>([&](WeakExecutor ex, auto done) {
    provider->deriveSecretMulti("rp", {id('a'), id('b'), id('c')}, salt('s'), false, ex, std::move(done));
  });
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value().credentialID, id('b'));
  EXPECT_EQ(provider->deriveCalls.size(), 2u);
}

TEST_F(FidoProviderInterface, DefaultMultiDeriveOfNothingIsNotOnThisKey) {
  auto outcome = run<FidoProvider::CredentialSecret>([&](WeakExecutor ex, auto done) {
    provider->deriveSecretMulti("rp", {}, salt('s'), false, ex, std::move(done));
  });
  EXPECT_EQ(codeOf(outcome.error()), Code::credentialNotOnThisKey);
  // With no ids the default fails by itself, without a derive call.
  EXPECT_TRUE(provider->deriveCalls.empty());
}

// Pins what a provider inherits when it overrides only the required operations: no PIN policy, a
// failing setPIN, a touch that succeeds and a minimum length of 4. Changing one of these defaults
// changes each provider that relies on it.
TEST_F(FidoProviderInterface, DefaultsOfAnImplementationThatProvidesNothingElse) {
  auto bare = std::make_shared<BareProvider>();
  auto policy = run<PINPolicy>([&](WeakExecutor ex, auto done) { bare->keyPINPolicy(ex, std::move(done)); });
  EXPECT_EQ(policy.value(), PINPolicy::none);
  auto set = run<void>([&](WeakExecutor ex, auto done) {
    bare->setPIN(SecureBytes::fromText("1234"), std::nullopt, ex, std::move(done));
  });
  EXPECT_EQ(codeOf(set.error()), Code::noAuthenticatorPresent);
  auto touch = run<void>([&](WeakExecutor ex, auto done) { bare->awaitTouch(30, ex, std::move(done)); });
  EXPECT_TRUE(touch.ok());
  auto length = run<int>([&](WeakExecutor ex, auto done) { bare->minimumPINLength(ex, std::move(done)); });
  EXPECT_EQ(length.value(), 4);
  bare->cancelInFlight();  // nothing to cancel, nothing happens
}

TEST_F(FidoProviderInterface, AnAnswerForAGoneExecutorIsDropped) {
  // Declared outside the block because the callback holds a reference to it, and the final check
  // needs it after the executor is gone.
  bool answered = false;
  {
    // The block owns this executor and never runs it, and the provider is given only a weak
    // handle. When the block ends the executor goes with it, so the answer has nowhere to be
    // delivered.
    auto gone = ManualExecutor::create();
    // The credential is held, so the derive itself would succeed. A missing answer can then only
    // come from the lost executor.
    provider->heldIds = {id('a')};
    provider->deriveFirstMatching("rp", {{"u-01", id('a'), salt('s')}}, false, WeakExecutor(gone),
                                  [&](Outcome<FidoProvider::UnlockerSecret>) { answered = true; });
  }
  // Runs whatever may have been queued on the fixture's executor, to show that the answer was not
  // redirected there.
  executor->runAll();
  EXPECT_FALSE(answered);
}

}  // namespace
