// What LibFido2Provider reads and sets of a key's PIN, and the PIN's blocked
// states as a user meets them.
#include "FidoTestSupport.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

// Sets up a key with a known PIN state, calls one operation, and checks both the answer and what
// the key holds afterwards. Checking the key matters because a refused PIN must leave it unchanged
// and an accepted one must be stored in the expected form. The retry count is the other thing
// watched, since a wrong PIN spends a try that the user cannot easily win back. Table tests plug
// in a new key per row and address it by path, as earlier ones stay plugged in.
class FidoPINPolicy : public SoftKeyTest {};
class FidoMinimumPINLength : public SoftKeyTest {};
class FidoSetPIN : public SoftKeyTest {};
class FidoBlockedPIN : public SoftKeyTest {};

TEST_F(FidoPINPolicy, FollowsWhatTheKeySaysOfItsPIN) {
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    // Three states: the key may leave the option out, which must be treated like false.
    std::optional<bool> alwaysUv;
    PINPolicy expected;
  };
  // The first row sets alwaysUv to true on purpose: with no PIN set, the policy is still none.
  const Case cases[] = {
      {"no PIN", std::nullopt, true, PINPolicy::none},
      {"PIN, alwaysUv absent", "1234", std::nullopt, PINPolicy::optional},
      {"PIN, alwaysUv false", "1234", false, PINPolicy::optional},
      {"PIN, alwaysUv true", "1234", true, PINPolicy::required},
  };
  for (const auto& c : cases) {
    softkey::SoftKey::Settings settings;
    settings.pin = c.pin;
    settings.authenticator.alwaysUv = c.alwaysUv;
    auto key = plug(settings);
    auto policy = calls(*provider({}, key->path())).pinPolicy();
    ASSERT_TRUE(policy.ok()) << c.name;
    EXPECT_EQ(policy.value(), c.expected) << c.name;
  }
}

TEST_F(FidoPINPolicy, APINSetButUnreadableInformationIsOptional) {
  softkey::SoftKey::Settings settings = withPIN("1234");
  // If this could be read the policy would be required, so the result optional shows that the
  // provider fell back.
  settings.authenticator.alwaysUv = true;
  auto key = plug(settings);
  // The last argument lets one getInfo through before the scripted refusal applies.
  key->script(Command::getInfo, Answer::withStatus(ctap::invalidCommand), 1);  // the open's own getInfo passes
  auto policy = calls(*provider()).pinPolicy();
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(policy.value(), PINPolicy::optional);
}

TEST_F(FidoMinimumPINLength, IsTheKeysFigureOrFourWhenItGivesNone) {
  struct Case {
    std::optional<std::uint64_t> reported;
    int expected;
  };
  // A reported 6 is passed on, while a reported 0 counts as no figure and gives 4, just like a
  // missing one.
  for (const auto& c : {Case{6, 6}, Case{0, 4}, Case{std::nullopt, 4}}) {
    softkey::SoftKey::Settings settings;
    settings.authenticator.minPINLength = c.reported;
    auto key = plug(settings);
    auto p = provider({}, key->path());
    auto length = replies.wait<int>([&](WeakExecutor ex, auto done) { p->minimumPINLength(ex, done); });
    ASSERT_TRUE(length.ok());
    EXPECT_EQ(length.value(), c.expected);
    // The set-up windows hold only the interface; they must get the key's figure too.
    const FidoProviderPtr held = p;
    // Called through the base class, to show that the figure does not depend on knowing the
    // concrete provider.
    EXPECT_EQ(calls(*held).interfaceMinimumPINLength().value(), c.expected);
  }
}

TEST_F(FidoMinimumPINLength, UnreadableInformationGivesFour) {
  softkey::SoftKey::Settings settings;
  // Differs from the fallback, so an answer of 4 cannot have come from the key.
  settings.authenticator.minPINLength = 8;
  auto key = plug(settings);
  key->script(Command::getInfo, Answer::withStatus(ctap::invalidCommand), 1);
  auto p = provider();
  auto length = replies.wait<int>([&](WeakExecutor ex, auto done) { p->minimumPINLength(ex, done); });
  EXPECT_EQ(length.value(), 4);
}

TEST_F(FidoSetPIN, SetsTheFirstPINThenChangesItAndLeavesTheCallersBuffers) {
  auto key = plug();
  auto p = provider();
  const SecureBytes first = SecureBytes::fromText("123456");
  ASSERT_TRUE(calls(*p).setPIN(first, std::nullopt).ok());
  EXPECT_EQ(key->pin(), "123456");
  // The caller keeps ownership of its buffer, unlike a PIN from the PIN source, which the provider
  // wipes. The same buffer is needed again below as the current PIN.
  EXPECT_EQ(first, SecureBytes::fromText("123456"));

  const SecureBytes second = SecureBytes::fromText("654321");
  auto changed = calls(*p).setPIN(second, first);
  ASSERT_TRUE(changed.ok()) << errorOf(changed).description();
  EXPECT_EQ(key->pin(), "654321");
  EXPECT_EQ(second, SecureBytes::fromText("654321"));
  EXPECT_EQ(first, SecureBytes::fromText("123456"));
  EXPECT_EQ(calls(*p).pinPolicy().value(), PINPolicy::optional);
}

TEST_F(FidoSetPIN, AWrongCurrentPINIsPINInvalidWithTheKeysRetries) {
  auto key = plug(withPIN("123456"));
  auto error = errorOf(calls(*provider()).setPIN(SecureBytes::fromText("999999"), SecureBytes::fromText("000000")));
  EXPECT_EQ(error.code(), Code::pinInvalid);
  // One try of 8 is spent, leaving 7, just as when a wrong PIN is given for an enrolment.
  EXPECT_EQ(error.retriesLeft(), softkey::SoftAuthenticator::maxRetries - 1);
  EXPECT_EQ(key->pin(), "123456");
}

TEST_F(FidoSetPIN, SettingAPINOverAnExistingOneIsRefusedByTheKey) {
  auto key = plug(withPIN("123456"));
  // Without a current PIN the provider sends a request to set a first one. It is the key that
  // refuses, so the error carries libfido2's name for the refusal.
  auto error = errorOf(calls(*provider()).setPIN(SecureBytes::fromText("999999"), std::nullopt));
  EXPECT_EQ(error.code(), Code::hdiutilFailure);
  EXPECT_EQ(error.stderrText(), "libfido2: FIDO_ERR_PIN_AUTH_INVALID");
  EXPECT_EQ(key->pin(), "123456");
}

// Fault: bytes that were not UTF-8 reached the key as replacement
// characters, and a PIN with a NUL cut short at it: a PIN the user never
// typed. The key is now left as it was.
TEST_F(FidoSetPIN, APINThatIsNotWholeTextIsRefusedAndTheKeyKeepsNone) {
  // The byte 0xFF occurs nowhere in UTF-8, a NUL would end a C string after \"12\", and ED B0 80
  // would decode to U+DC00, half of a surrogate pair.
  const Bytes cases[] = {
      {'1', '2', 0xFF, '3', '4'},
      {'1', '2', 0, '3', '4', '5'},
      {'1', '2', '3', '4', 0xED, 0xB0, 0x80},  // a lone surrogate
  };
  for (const Bytes& typed : cases) {
    auto key = plug();
    auto error = errorOf(calls(*provider({}, key->path())).setPIN(SecureBytes(typed), std::nullopt));
    EXPECT_EQ(error.code(), Code::pinPolicyViolation);
    EXPECT_FALSE(key->pin().has_value()) << "the key keeps no PIN";
  }
}

// Fault: a PIN went to the key as typed, so one set with "é" precomposed
// failed when an input method sent "e" and a combining accent (and the
// reverse), and each try cost one of the key's retries.
TEST_F(FidoSetPIN, APINReachesTheKeyComposedHoweverItWasTyped) {
  // Both spell the same text: 13 code points here against 16 below, because three accented letters
  // are each split into a letter and a combining mark. As UTF-8 that is 16 bytes against 19, so a
  // key comparing bytes would see two different PINs.
  const std::string composed = "caf\u00e9 \u00c5ngstr\u00f6m";
  const std::string decomposed = "cafe\u0301 A\u030angstro\u0308m";
  struct Case {
    const char* name;
    std::string setAs, unlockAs;
  };
  const Case cases[] = {
      {"set composed, typed decomposed", composed, decomposed},
      {"set decomposed, typed composed", decomposed, composed},
      {"set and typed decomposed", decomposed, decomposed},
  };
  for (const auto& c : cases) {
    auto key = plug();
    ASSERT_TRUE(calls(*provider({}, key->path())).setPIN(SecureBytes::fromText(c.setAs), std::nullopt).ok()) << c.name;
    // The key must hold the composed form whichever way the PIN was typed, including when both
    // sides use the decomposed one.
    EXPECT_EQ(key->pin(), composed) << c.name;
    // Enrolling uses the PIN as it was set, so this path has to compose it as well.
    const Bytes credential = enrolledOn(key, c.setAs);
    PINSourceProbe pins{c.unlockAs};
    auto derived = calls(*provider(pins.source(), key->path())).derive(credential, Bytes(32, 1), true);
    EXPECT_TRUE(derived.ok()) << c.name;
    // A full count shows that the PIN matched at the first try, not after a wrong one.
    EXPECT_EQ(key->pinRetries(), softkey::SoftAuthenticator::maxRetries) << c.name << ": no try spent";
  }
}

TEST_F(FidoBlockedPIN, WrongPINsCountDownThenBlockAuthenticationUntilTheKeyIsReplugged) {
  auto key = plug(withPIN("4321"));
  const Bytes credential = enrolledOn(key, "4321");
  PINSourceProbe wrong{"0000"};
  auto p = provider(wrong.source());
  // The count goes from 8 to 7 and then to 6. The third wrong PIN in a row makes the key stop
  // accepting PINs until it is replugged, so from there the error is pinAuthBlocked instead of a
  // count.
  EXPECT_EQ(errorOf(calls(*p).derive(credential, Bytes(32, 1), true)).retriesLeft(), 7);
  EXPECT_EQ(errorOf(calls(*p).derive(credential, Bytes(32, 1), true)).retriesLeft(), 6);
  EXPECT_EQ(errorOf(calls(*p).derive(credential, Bytes(32, 1), true)).code(), Code::pinAuthBlocked);
  EXPECT_EQ(errorOf(calls(*p).derive(credential, Bytes(32, 1), true)).code(), Code::pinAuthBlocked);

  // Replugging lifts the temporary block but does not itself restore the tries; the correct PIN
  // that follows brings the count back to the maximum.
  key->powerCycle();
  PINSourceProbe right{"4321"};
  EXPECT_TRUE(calls(*provider(right.source())).derive(credential, Bytes(32, 1), true).ok());
  EXPECT_EQ(key->pinRetries(), softkey::SoftAuthenticator::maxRetries);
}

TEST_F(FidoBlockedPIN, TheLastWrongPINBlocksThePINForGood) {
  auto key = plug(withPIN("4321"));
  const Bytes credential = enrolledOn(key, "4321");
  // Starting at one try reaches the final block directly. Getting there by wrong PINs alone would
  // run into the temporary block at the third.
  key->setPINRetries(1);
  PINSourceProbe wrong{"0000"};
  EXPECT_EQ(errorOf(calls(*provider(wrong.source())).derive(credential, Bytes(32, 1), true)).code(),
            Code::pinBlocked);
  PINSourceProbe right{"4321"};
  // Even the correct PIN is refused now, which tells this state apart from the temporary block.
  EXPECT_EQ(errorOf(calls(*provider(right.source())).derive(credential, Bytes(32, 1), true)).code(),
            Code::pinBlocked);
}

}  // namespace
