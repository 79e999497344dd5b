// Shared helpers of the security-key tests: waiting for a provider's answer,
// short calls for each operation, and a fixture with soft keys plugged in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/SerialExecutor.hpp"
#include "FenwardenCore/FenwardenError.hpp"
#include "FidoKit/FidoInFlight.hpp"
#include "FidoKit/LibFido2Provider.hpp"
#include "FidoKit/SoftKey/SoftKey.hpp"

namespace kavri::testing {

using Code = FenwardenError::Code;
using softkey::Answer;
using softkey::Command;
namespace ctap = softkey::ctap;

// take() and BlockingPINSource::waitUntilAsked() both return as soon as their condition holds, so
// this bound costs time only in a test that is already failing.
inline constexpr auto answerWithin = std::chrono::seconds(30);

// Provider answers arrive on a serial executor of the test's own, as they
// would on a coordinator's actor; the test thread waits for them.
class Replies {
 public:
  Replies() : executor_(SerialExecutor::create("fido-test-replies")) {}
  // Shut down by hand, because the completions made in begin() hold strong references too:
  // dropping executor_ here need not be the last release.
  ~Replies() { executor_->shutdown(); }
  // A copy would share the executor, and whichever copy died first would shut it down under the
  // other.
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;

  // Starts an operation; `start` gets the executor and the completion.
  template <class T, class Start>
  std::future<Outcome<T>> begin(Start start) {
    // std::promise cannot be copied and the answer may come after begin() has returned, so the
    // completion shares ownership of it with this call.
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    // The operation gets a weak reference to the executor, while the completion captures a strong
    // one, so isCurrent() can still be asked when the answer arrives. The check is an EXPECT,
    // which does not return: the promise is fulfilled even on the wrong thread, and the test
    // reports that instead of a missing answer.
    start(WeakExecutor(executor_), FidoDone<T>([promise, executor = executor_](Outcome<T> outcome) {
            EXPECT_TRUE(executor->isCurrent()) << "an answer must arrive on the caller's executor";
            promise->set_value(std::move(outcome));
          }));
    return future;
  }

  template <class T>
  static Outcome<T> take(std::future<Outcome<T>>& future) {
    // get() alone would block without limit if the completion were never called. The timed wait
    // turns that into a reported failure.
    if (future.wait_for(answerWithin) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from the provider";
      std::abort();  // the operation still refers to this test's state
    }
    // get() moves the outcome out and leaves the future invalid, so a future can be taken once.
    return future.get();
  }

  // For operations that finish without help from the test. Where the test must cancel or touch
  // midway, it calls begin(), acts, and then calls take().
  template <class T, class Start>
  Outcome<T> wait(Start start) {
    auto future = begin<T>(std::move(start));
    return take(future);
  }

  std::shared_ptr<SerialExecutor> executor() const { return executor_; }

 private:
  std::shared_ptr<SerialExecutor> executor_;
};

// Always returns an error, so callers can compare its code directly. On a success, or an error of
// another type, it records a failure and returns unwrapFailed as a filler; a test expecting
// unwrapFailed still fails then, through the recorded failure.
template <class T>
FenwardenError errorOf(const Outcome<T>& outcome) {
  if (outcome.ok()) {
    ADD_FAILURE() << "expected a failure, got a value";
    return FenwardenError::unwrapFailed();
  }
  // The template keyword is needed because the type of outcome depends on T; without it the <
  // would be parsed as a comparison.
  auto error = outcome.template errorAs<FenwardenError>();
  if (!error) {
    ADD_FAILURE() << "expected a FenwardenError";
    return FenwardenError::unwrapFailed();
  }
  return *error;
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Parentheses matter here: braces would mean a list of the bytes themselves, not a count and a
// value.
inline Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }
inline Bytes copyOf(const SecureBytes& secret) { return Bytes(secret.bytes().begin(), secret.bytes().end()); }

// The default of both enroll() and derive(), so a credential made by enrolledOn() is looked up
// under the same relying party.
inline const std::string testRP = "kavri.test";

// One call per provider operation, each waiting for its answer.
struct Calls {
  // Both members are references, so a Calls must not outlive them. In calls(*provider()).enroll()
  // the temporary provider lives to the end of the full expression, and the call has its answer
  // before that.
  Replies& replies;
  const FidoProvider& provider;

  Outcome<std::vector<AuthenticatorInfo>> list() {
    // Capturing by reference works in these calls because wait() does not return before the answer
    // is in; code using begin() must keep its arguments alive itself.
    return replies.wait<std::vector<AuthenticatorInfo>>(
        [&](WeakExecutor ex, auto done) { provider.listAuthenticators(ex, done); });
  }
  Outcome<EnrolledCredential> enroll(const std::string& rp = testRP, const std::string& label = "KAVRI") {
    return replies.wait<EnrolledCredential>([&](WeakExecutor ex, auto done) { provider.enroll(rp, label, ex, done); });
  }
  Outcome<SecureBytes> derive(const Bytes& credentialID, const Bytes& salt, bool requirePIN,
                              const std::string& rp = testRP) {
    return replies.wait<SecureBytes>(
        [&](WeakExecutor ex, auto done) { provider.deriveSecret(rp, credentialID, salt, requirePIN, ex, done); });
  }
  // One salt serves all the ids here, whereas in firstMatching() each candidate brings its own.
  Outcome<FidoProvider::CredentialSecret> deriveMulti(const std::vector<Bytes>& ids, const Bytes& salt,
                                                      bool requirePIN) {
    return replies.wait<FidoProvider::CredentialSecret>(
        [&](WeakExecutor ex, auto done) { provider.deriveSecretMulti(testRP, ids, salt, requirePIN, ex, done); });
  }
  Outcome<FidoProvider::UnlockerSecret> firstMatching(const std::vector<FidoProvider::Candidate>& candidates,
                                                      bool requirePIN) {
    return replies.wait<FidoProvider::UnlockerSecret>([&](WeakExecutor ex, auto done) {
      provider.deriveFirstMatching(testRP, candidates, requirePIN, ex, done);
    });
  }
  Outcome<PINPolicy> pinPolicy() {
    return replies.wait<PINPolicy>([&](WeakExecutor ex, auto done) { provider.keyPINPolicy(ex, done); });
  }
  // Without a current PIN this sets a first one; with a current PIN it asks for a change.
  Outcome<void> setPIN(const SecureBytes& newPIN, const std::optional<SecureBytes>& current) {
    return replies.wait<void>([&](WeakExecutor ex, auto done) { provider.setPIN(newPIN, current, ex, done); });
  }
  Outcome<void> awaitTouch(double seconds) {
    return replies.wait<void>([&](WeakExecutor ex, auto done) { provider.awaitTouch(seconds, ex, done); });
  }
  Outcome<int> interfaceMinimumPINLength() {
    return replies.wait<int>([&](WeakExecutor ex, auto done) { provider.minimumPINLength(ex, done); });
  }
};

// A PIN source that yields `pin` (or nothing) and counts how often it was
// asked, noting the sequence number of the last time.
struct PINSourceProbe {
  std::optional<std::string> pin;
  // Atomic, so the source may run on a thread other than the one that reads the counts.
  std::atomic<int> asked{0};
  std::atomic<std::uint64_t> askedAt{0};

  // The returned function points back at this probe, so the probe must outlive any provider that
  // may still ask it.
  LibFido2Provider::PINSource source() {
    return [this]() -> std::optional<SecureBytes> {
      ++asked;
      // Drawn from the same counter as the soft key's events, so askedAt can be compared with
      // key->first(...) to prove an order.
      askedAt = softkey::nextSequence();
      if (!pin) return std::nullopt;
      return SecureBytes::fromText(*pin);
    };
  }
};

// Soft keys plugged in for one test and pulled again after it.
class SoftKeyTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone, also when an ASSERT ended the body early. The
  // listing switch is not tied to one key, so it must be reset or the next test would find no
  // keys.
  void TearDown() override {
    for (auto& key : keys_) key->unplug();
    softkey::setListingFails(false);
    EXPECT_EQ(FidoInFlight::shared().openCount(), 0u) << "a key handle outlived its operation";
  }

  std::shared_ptr<softkey::SoftKey> plug(softkey::SoftKey::Settings settings = {}) {
    // The fixture keeps its own reference, so a key stays plugged in until TearDown even if the
    // test drops the pointer. A loop that plugs one key per pass therefore piles them up and must
    // address them by path.
    keys_.push_back(softkey::SoftKey::plugIn(std::move(settings)));
    return keys_.back();
  }
  static softkey::SoftKey::Settings withPIN(std::string pin) {
    softkey::SoftKey::Settings settings;
    settings.pin = std::move(pin);
    return settings;
  }

  // Without a path the provider picks the first listed key. softKeyAccess() is what makes it talk
  // to the soft keys.
  std::shared_ptr<const LibFido2Provider> provider(LibFido2Provider::PINSource pins = {},
                                                   std::optional<std::string> path = std::nullopt) {
    return std::make_shared<const LibFido2Provider>(std::move(path), std::move(pins), softkey::softKeyAccess());
  }
  Calls calls(const FidoProvider& p) { return Calls{replies, p}; }

  // A credential made on `key` with no PIN in the way.
  Bytes enrolledOn(const std::shared_ptr<softkey::SoftKey>& key, const std::string& pin = "") {
    // Declared before the provider that holds a function pointing into it, so it is destroyed
    // after it.
    PINSourceProbe pins{pin.empty() ? std::nullopt : std::optional(pin)};
    auto p = provider(pins.source(), key->path());
    auto enrolled = calls(*p).enroll();
    EXPECT_TRUE(enrolled.ok());
    // ASSERT cannot be used in a function that returns a value, so a failed enrolment is recorded
    // and empty bytes are returned. The enrolment leaves its own open and makeCredential events on
    // the key; tests that check events take a mark or a count afterwards.
    return enrolled.ok() ? enrolled.value().credentialID : Bytes{};
  }

  Replies replies;

 private:
  std::vector<std::shared_ptr<softkey::SoftKey>> keys_;
};

}  // namespace kavri::testing
