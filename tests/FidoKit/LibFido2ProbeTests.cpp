// The silent question whether a key holds one of some credentials: answered
// without a touch and without the PIN, so a key already registered to a drive
// can be told from a new one before anything is enrolled on it.
#include "FidoTestSupport.hpp"

using namespace kavri;
using namespace kavri::testing;

namespace {

class FidoSilentProbe : public SoftKeyTest {
 protected:
  Outcome<bool> holds(const FidoProvider& p, const std::vector<Bytes>& ids, const std::string& rp = testRP) {
    return replies.wait<bool>([&](WeakExecutor ex, auto done) { p.holdsAnyCredential(rp, ids, ex, done); });
  }
};

TEST_F(FidoSilentProbe, AnswersWithoutATouchOrThePINWhetherTheKeyHoldsOneOfTheCredentials) {
  auto mine = plug(withPIN("2468"));
  auto other = plug();
  const Bytes onMine = enrolledOn(mine, "2468");
  const Bytes onOther = enrolledOn(other);
  // Any request that waited for a touch would now time out instead.
  mine->touchOnlyWhenTold();
  mine->setPresenceTimeout(std::chrono::milliseconds(200));
  PINSourceProbe pins{"2468"};
  auto p = provider(pins.source(), mine->path());

  struct Case {
    const char* what;
    std::vector<Bytes> ids;
    std::string rp;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"its own credential", {onMine}, testRP, true},
      {"its own among others", {onOther, filled(64, 7), onMine}, testRP, true},
      {"another key's credential", {onOther}, testRP, false},
      {"an id no key made", {filled(64, 9)}, testRP, false},
      {"its own, asked under another relying party", {onMine}, "elsewhere.test", false},
  };
  for (const Case& c : cases) {
    auto answer = holds(*p, c.ids, c.rp);
    ASSERT_TRUE(answer.ok()) << c.what << ": " << errorOf(answer).description();
    EXPECT_EQ(answer.value(), c.expected) << c.what;
  }
  EXPECT_EQ(pins.asked, 0);
  EXPECT_EQ(mine->pinRetries(), 8);
}

TEST_F(FidoSilentProbe, AnEmptyListIsNoWithoutOpeningTheKey) {
  auto key = plug();
  auto answer = holds(*provider(), {});
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer.value());
  EXPECT_EQ(key->count("open"), 0u);
}

TEST_F(FidoSilentProbe, NoKeyIsNoAuthenticatorPresent) {
  EXPECT_EQ(errorOf(holds(*provider(), {filled(64, 1)})).code(), Code::noAuthenticatorPresent);
}

}  // namespace
