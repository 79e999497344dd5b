// How LibFido2Provider names what a key answers: every status a derive can
// meet, each answered by the software key itself through libfido2.
#include "FidoTestSupport.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

using namespace std::chrono_literals;

// Scripts the soft key's reply to an assertion request and compares the whole resulting error,
// including the retry count and text, not just its code. The script is set after the enrolment, so
// a real credential exists and the chosen reply is what the derive meets. A key is plugged in for
// every call and stays until TearDown, which is why the provider is given its path.
class FidoErrorMapping : public SoftKeyTest {
 protected:
  // A derive whose assertion request the key answers with `answer`.
  FenwardenError deriveAnswered(Answer answer, int keyRetries = softkey::SoftAuthenticator::maxRetries) {
    auto key = plug();
    const Bytes credential = enrolledOn(key);
    // Set after the enrolment, so the figure is the one the provider reads when the derive fails.
    key->setPINRetries(keyRetries);
    key->script(Command::getAssertion, answer);
    return errorOf(calls(*provider({}, key->path())).derive(credential, Bytes(32, 1), false));
  }
};

TEST_F(FidoErrorMapping, EveryStatusOfTheTable) {
  struct Row {
    std::uint8_t status;
    FenwardenError expected;
  };
  // A status with no error of its own, such as pinAuthInvalid, becomes hdiutilFailure with
  // libfido2's number and name for it. The statuses that speak of a missing touch or of time
  // running out share touchTimeout.
  const Row rows[] = {
      {ctap::operationDenied, FenwardenError::touchTimeout()},
      {ctap::keepaliveCancel, FenwardenError::cancelled()},
      {ctap::noCredentials, FenwardenError::credentialNotOnThisKey()},
      {ctap::userActionTimeout, FenwardenError::touchTimeout()},
      {ctap::pinInvalid, FenwardenError::pinInvalid(5)},  // the key is asked for its count
      {ctap::pinBlocked, FenwardenError::pinBlocked()},
      {ctap::pinAuthBlocked, FenwardenError::pinAuthBlocked()},
      {ctap::pinNotSet, FenwardenError::pinNotSetOnKey()},
      {ctap::pinRequired, FenwardenError::pinRequired()},
      {ctap::actionTimeout, FenwardenError::touchTimeout()},
      {ctap::upRequired, FenwardenError::touchTimeout()},
      {ctap::pinAuthInvalid, FenwardenError::hdiutilFailure(51, "libfido2: FIDO_ERR_PIN_AUTH_INVALID")},
      {ctap::pinPolicyViolation, FenwardenError::pinPolicyViolation()},
  };
  for (const auto& row : rows) {
    // The key is set to 5 tries rather than its full 8, so pinInvalid(5) can only come from asking
    // the key and not from a default.
    EXPECT_EQ(deriveAnswered(Answer::withStatus(row.status), 5), row.expected) << "status " << int(row.status);
  }
}

TEST_F(FidoErrorMapping, ATransportFailureIsAToolFailureNamedByLibfido2) {
  // Here the key sends no status at all: the error is libfido2's own, with a negative number.
  EXPECT_EQ(deriveAnswered(Answer::linkFailure()), FenwardenError::hdiutilFailure(-1, "libfido2: FIDO_ERR_TX"));
}

TEST_F(FidoErrorMapping, PINInvalidFromAKeyThatDoesNotAnswerTheRetryQueryHasMinusOneRetries) {
  auto key = plug();
  const Bytes credential = enrolledOn(key);
  key->script(Command::getAssertion, Answer::withStatus(ctap::pinInvalid));
  // The count cannot be read, so -1 stands for unknown. Zero would wrongly say that no tries are
  // left.
  key->script(Command::getRetries, Answer::linkFailure());
  EXPECT_EQ(errorOf(calls(*provider()).derive(credential, Bytes(32, 1), false)), FenwardenError::pinInvalid(-1));
}

TEST_F(FidoErrorMapping, WhileACancelIsPendingEveryFailureIsCancelledButAMissingCredentialStaysThat) {
  // Without a cancel the first two statuses map to touchTimeout and hdiutilFailure, as the table
  // shows. The third says something definite about the key, so it is kept.
  for (auto [status, expected] : {std::pair{ctap::userActionTimeout, FenwardenError::cancelled()},
                                  std::pair{ctap::pinAuthInvalid, FenwardenError::cancelled()},
                                  std::pair{ctap::noCredentials, FenwardenError::credentialNotOnThisKey()}}) {
    auto key = plug();
    const Bytes credential = enrolledOn(key);
    key->ignoreCancel(true);  // the key answers on its own terms after the cancel
    key->touchOnlyWhenTold();
    // The scripted status is held back until the touch, which leaves room to place the cancel
    // before it.
    key->script(Command::getAssertion, Answer::withStatusAfterTouch(status));
    auto p = provider({}, key->path());
    auto pending = replies.begin<SecureBytes>(
        [&](WeakExecutor ex, auto done) { p->deriveSecret(testRP, credential, Bytes(32, 1), false, ex, done); });
    ASSERT_TRUE(key->waitUntilAwaitingTouch());
    // The cancel must come before the touch, so that it is pending when the status arrives; the
    // other way round the plain mapping could apply.
    LibFido2Provider::cancelAllInFlight();
    key->touch();
    EXPECT_EQ(errorOf(Replies::take(pending)), expected) << "status " << int(status);
  }
}

}  // namespace
