// Cancelling key operations in flight, and waiting for a touch.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FidoTestSupport.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {
using namespace std::chrono_literals;

// These tests start an operation with Replies::begin, wait until it is provably stuck at the touch
// or in the PIN source, and then cancel it. Waiting for the stuck point is essential: a cancel
// sent before the operation begins does not stop it. The outcome is taken before the key's event
// log and the open handles are checked, so the checks see the finished state. The touch tests use
// the same steps, or let a timeout or an automatic touch end the wait.
class FidoCancellation : public SoftKeyTest {};
class FidoTouchWait : public SoftKeyTest {};

// A PIN source that blocks, as a PIN dialog does, until the test lets it go.
class BlockingPINSource {
 public:
  // The function points back at this object, which must therefore outlive the operation that calls
  // it.
  LibFido2Provider::PINSource source() {
    return [this]() -> std::optional<SecureBytes> {
      std::unique_lock<std::mutex> hold(mutex_);
      // Kept in a member so the test can later look at the very buffer the provider received and
      // see whether it was wiped.
      handedOut_ = SecureBytes::fromText("4321");
      entered_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets waitUntilAsked() and release() in. The predicate
      // also covers a release() that came before the source was asked: the wait then ends at once.
      changed_.wait(hold, [&] { return released_; });
      return handedOut_;
    };
  }
  bool waitUntilAsked() {
    std::unique_lock<std::mutex> hold(mutex_);
    // Gives false if the source was not asked within the limit, so the test fails instead of
    // hanging.
    return changed_.wait_for(hold, answerWithin, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The buffer the provider was given (shared with the provider's copy).
  std::optional<SecureBytes> handedOut() {
    std::lock_guard<std::mutex> hold(mutex_);
    return handedOut_;
  }

 private:
  std::mutex mutex_;
  // Serves both flags, so a wake-up may be meant for the other side. Hence notify_all and a
  // predicate in both waits.
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  std::optional<SecureBytes> handedOut_;
};

TEST_F(FidoCancellation, ADeriveWaitingForTheTouchIsCancelledAndLetsGoOfItsKey) {
  auto key = plug();
  const Bytes credential = enrolledOn(key);
  // Must follow the enrolment: enrolledOn() waits for its answer, and with touches held back
  // nobody would give the one it needs.
  key->touchOnlyWhenTold();
  auto p = provider();
  auto pending = replies.begin<SecureBytes>(
      [&](WeakExecutor ex, auto done) { p->deriveSecret(testRP, credential, Bytes(32, 1), false, ex, done); });
  ASSERT_TRUE(key->waitUntilAwaitingTouch());
  EXPECT_EQ(FidoInFlight::shared().openCount(), 1u);

  LibFido2Provider::cancelAllInFlight();
  EXPECT_EQ(errorOf(Replies::take(pending)).code(), Code::cancelled);
  EXPECT_EQ(key->count("CANCEL"), 1u);
  // Can be checked without waiting, because the provider is expected to close the key before it
  // answers.
  EXPECT_EQ(FidoInFlight::shared().openCount(), 0u);
  EXPECT_EQ(key->openHandles(), 0u);
}

TEST_F(FidoCancellation, ACancelWhileThePINSourceIsBlockedStopsTheDeriveBeforeItsRequest) {
  auto key = plug(withPIN("4321"));
  const Bytes credential = enrolledOn(key, "4321");
  BlockingPINSource pins;
  auto p = provider(pins.source());
  // Taken after the enrolment, which used the PIN itself; its token request would otherwise be
  // found by the checks below.
  const auto mark = softkey::nextSequence();
  auto pending = replies.begin<SecureBytes>(
      [&](WeakExecutor ex, auto done) { p->deriveSecret(testRP, credential, Bytes(32, 1), true, ex, done); });
  ASSERT_TRUE(pins.waitUntilAsked());

  // The cancel must come before the release, so that it is already pending when the source hands
  // over the PIN.
  p->cancelInFlight();  // the interface's operation does the same as the process-wide one
  pins.release();
  EXPECT_EQ(errorOf(Replies::take(pending)).code(), Code::cancelled);
  EXPECT_FALSE(key->first("getAssertion", mark).has_value());
  EXPECT_FALSE(key->first("clientPIN.getPINToken", mark).has_value());
  const auto handedOut = pins.handedOut();
  ASSERT_TRUE(handedOut.has_value());
  // The PIN \"4321\" is four bytes long, so the shared buffer must now hold four zeros.
  EXPECT_EQ(*handedOut, SecureBytes(Bytes(4, 0))) << "the provider must wipe the PIN it was given";
}

TEST_F(FidoCancellation, TwoOperationsInFlightAreCancelledInTheOrderTheyOpenedTheirKeys) {
  auto first = plug();
  auto second = plug();
  const Bytes onFirst = enrolledOn(first);
  first->touchOnlyWhenTold();
  second->touchOnlyWhenTold();
  // Without paths both providers would pick the first listed key, and the two operations would
  // meet on one device.
  auto viaFirst = provider({}, first->path());
  auto viaSecond = provider({}, second->path());

  auto derive = replies.begin<SecureBytes>(
      [&](WeakExecutor ex, auto done) { viaFirst->deriveSecret(testRP, onFirst, Bytes(32, 1), false, ex, done); });
  // Waiting here before the second operation starts fixes the order in which the keys are opened,
  // which the last checks rely on.
  ASSERT_TRUE(first->waitUntilAwaitingTouch());
  auto enroll = replies.begin<EnrolledCredential>(
      [&](WeakExecutor ex, auto done) { viaSecond->enroll(testRP, "Backup key", ex, done); });
  ASSERT_TRUE(second->waitUntilAwaitingTouch());
  EXPECT_EQ(FidoInFlight::shared().openCount(), 2u);

  LibFido2Provider::cancelAllInFlight();
  EXPECT_EQ(errorOf(Replies::take(derive)).code(), Code::cancelled);
  EXPECT_EQ(errorOf(Replies::take(enroll)).code(), Code::cancelled);
  // The values are sequence numbers, so the smaller one is the earlier CANCEL.
  EXPECT_LT(first->first("CANCEL").value(), second->first("CANCEL").value());
  EXPECT_EQ(second->credentialCount(), 0u);
}

TEST_F(FidoCancellation, ACancelWithNothingInFlightDoesNotStopTheNextOperation) {
  auto key = plug();
  const Bytes credential = enrolledOn(key);
  LibFido2Provider::cancelAllInFlight();
  // The request stays noted with nothing to cancel. The next operation clears it as it begins,
  // which the last check confirms.
  EXPECT_TRUE(FidoInFlight::shared().cancelRequested());
  auto secret = calls(*provider()).derive(credential, Bytes(32, 1), false);
  EXPECT_TRUE(secret.ok());
  EXPECT_FALSE(FidoInFlight::shared().cancelRequested());
}

TEST_F(FidoTouchWait, ATouchEndsTheWaitWhetherOrNotAPINIsSet) {
  // The key of the first pass is still plugged in during the second, so the provider is given the
  // path of the current one.
  for (auto settings : {softkey::SoftKey::Settings{}, withPIN("4321")}) {
    auto key = plug(settings);
    key->touchAutomatically(50ms);
    auto touched = calls(*provider({}, key->path())).awaitTouch(30);
    // errorOf() records a failure when handed a success, so it must be called only on the failing
    // branch.
    EXPECT_TRUE(touched.ok()) << (touched.ok() ? "" : errorOf(touched).description());
    // One request even with a PIN set, unlike an enrolment, which repeats its request with the
    // PIN.
    EXPECT_EQ(key->count("makeCredential"), 1u);
    EXPECT_EQ(key->credentialCount(), 0u) << "the touch probe must not leave a credential";
  }
}

TEST_F(FidoTouchWait, ATimeOutOfZeroSendsTheTouchRequestAndGivesUpAtOnce) {
  auto key = plug();
  key->touchOnlyWhenTold();
  EXPECT_EQ(errorOf(calls(*provider()).awaitTouch(0)).code(), Code::touchTimeout);
  // Zero does not skip the request: the key still receives it once before the wait is given up.
  EXPECT_EQ(key->count("makeCredential"), 1u);
}

TEST_F(FidoTouchWait, NoTouchWithinTheTimeOutIsTouchTimeoutAndSendsNoCancel) {
  auto key = plug();
  key->touchOnlyWhenTold();
  EXPECT_EQ(errorOf(calls(*provider()).awaitTouch(0.3)).code(), Code::touchTimeout);
  EXPECT_EQ(key->count("CANCEL"), 0u);
  // Giving up sends no CANCEL, yet the handle must still be closed by the time the answer arrives.
  EXPECT_EQ(key->openHandles(), 0u);
}

TEST_F(FidoTouchWait, ACancelFromAnotherThreadEndsTheWait) {
  auto key = plug(withPIN("4321"));
  key->touchOnlyWhenTold();
  auto p = provider();
  // 600 seconds is far beyond the 30 that take() allows, so a passing test proves that the cancel
  // ended the wait and not the timeout.
  auto pending = replies.begin<void>([&](WeakExecutor ex, auto done) { p->awaitTouch(600, ex, done); });
  ASSERT_TRUE(key->waitUntilAwaitingTouch());
  // Joined at once, so the cancel has been issued from the other thread before the answer is
  // awaited.
  std::thread([] { LibFido2Provider::cancelAllInFlight(); }).join();
  EXPECT_EQ(errorOf(Replies::take(pending)).code(), Code::cancelled);
}

}  // namespace
