// The create-drive wizard's rules without a window: the new-PIN check, the
// quiz's comparison and the clipboard text of the phrase.
#include <gtest/gtest.h>

#include <fido/err.h>

#include "FenwardenApp/PINPrompt.hpp"
#include "FenwardenApp/SecretText.hpp"
#include "FenwardenApp/Wizards/CreateVaultRules.hpp"
#include "FenwardenApp/Wizards/SetDecoyPasswordView.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FidoKit/PINRule.hpp"
#include "FidoKit/PinCString.hpp"

namespace kavri {
namespace {

using namespace CreateVaultRules;

// Length is judged before equality: "abc" against "xyz" is reported as too short, not as a
// mismatch. The lower limit counts code points, but the upper one counts UTF-8 bytes: 63 digits
// pass and 64 fail, and so do 32 letters of two bytes each. A confirmation typed in decomposed
// form still matches, because both sides are composed first.
TEST(CreateVaultRules, ANewPINIsMeasuredByThePINRuleAndComparedComposed) {
  struct Case {
    QString pin;
    QString confirmation;
    int minimum;
    std::optional<QString> error;
  };
  const QString composed = QStringLiteral(u"\u00E4\u00F6\u00FC\u00E9");  // 4 letters, 8 bytes
  const std::vector<Case> cases = {
      {QStringLiteral("abc"), QStringLiteral("abc"), 4, QStringLiteral("At least 4 characters.")},
      {QStringLiteral("abcd"), QStringLiteral("abcd"), 4, std::nullopt},
      {QStringLiteral("abcd"), QStringLiteral("abce"), 4, QStringLiteral(u"The two PINs don\u2019t match.")},
      {QStringLiteral("abc"), QStringLiteral("xyz"), 4, QStringLiteral("At least 4 characters.")},
      // Counted in code points, as the key counts them, not in bytes.
      {composed, composed, 4, std::nullopt},
      {composed, composed, 5, QStringLiteral("At least 5 characters.")},
      {composed, composed.normalized(QString::NormalizationForm_D), 4, std::nullopt},
      {QStringLiteral(""), QStringLiteral(""), 4, QStringLiteral("At least 4 characters.")},
      // A key that reports less than the rule's 4 still gets no shorter PIN.
      {QStringLiteral("abc"), QStringLiteral("abc"), 0, QStringLiteral("At least 4 characters.")},
      {QString(63, QChar(u'7')), QString(63, QChar(u'7')), 4, std::nullopt},
      {QString(64, QChar(u'7')), QString(64, QChar(u'7')), 4, pinTooLong},
      {QString(32, QChar(u'\u00E9')), QString(32, QChar(u'\u00E9')), 4, pinTooLong},  // 32 letters, 64 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newPINError(c.pin, c.confirmation, c.minimum), c.error) << c.pin.toStdString() << " / " << c.minimum;
  }
}

// Fault: the set-PIN step counted its minimum in UTF-8 bytes and the PIN
// prompt in characters, so "ÄÄ" was set on a key and then never sent; the
// key layer cut a PIN at a NUL and sent a lone surrogate as "?". Every field
// and the key layer now give the same answer, from one rule.
TEST(CreateVaultRules, EveryPINFieldAndTheKeyLayerApplyOneRule) {
  using Fault = PINRule::Fault;
  const QString composedE = QString::fromUtf16(u"\u00e9");
  // No fault means that every layer must accept the PIN. Lengths count after composing: 31 letters
  // of e plus a combining accent are 31 * 3 + 1 = 94 bytes with the final x, but 31 * 2 + 1 = 63
  // once composed. The NUL case passes its length, 7, since the conversion would otherwise stop at
  // the NUL, and its literal is split so that the digits after \0 are not read as part of the
  // octal escape.
  const struct {
    const char* name;
    QString pin;
    std::optional<Fault> fault;
  } cases[] = {
      {"two letters in four bytes", QString::fromUtf16(u"\u00c4\u00c4"), Fault::tooShort},
      {"the same typed decomposed: four code points, two once composed", QString::fromUtf16(u"A\u0308A\u0308"),
       Fault::tooShort},
      {"four ASCII digits", QStringLiteral("1234"), std::nullopt},
      {"four letters typed decomposed", QString::fromUtf16(u"e\u0301e\u0301e\u0301e\u0301"), std::nullopt},
      {"Hangul jamo that compose to two syllables", QString::fromUtf16(u"\u1100\u1161\u1100\u1161"),
       Fault::tooShort},
      {"63 bytes", QString(31, composedE[0]) + QChar('x'), std::nullopt},
      {"64 bytes", QString(32, composedE[0]), Fault::tooLong},
      {"63 bytes once composed, 94 as typed",
       QString(31, QChar('e')).replace(QStringLiteral("e"), QString::fromUtf16(u"e\u0301")) + QChar('x'), std::nullopt},
      {"a NUL inside", QString::fromUtf16(u"12\0" u"3456", 7), Fault::containsNUL},
      {"a lone high surrogate", QStringLiteral("abcd") + QChar(0xD83D), Fault::unpairedSurrogate},
      {"a lone low surrogate", QChar(0xDD11) + QStringLiteral("abcd"), Fault::unpairedSurrogate},
      {"a surrogate pair is one code point", QString::fromUtf16(u"ab\U0001F511"), Fault::tooShort},
      {"a surrogate pair and three letters", QString::fromUtf16(u"abc\U0001F511"), std::nullopt},
  };
  // The wording is fixed here because the loop compares only against these constants and would
  // accept whatever they said.
  EXPECT_EQ(pinWithNUL, QString::fromUtf16(u"A PIN can\u2019t contain the NUL character."));
  EXPECT_EQ(pinBrokenCharacter, QString::fromUtf16(u"A PIN can\u2019t contain half of a character (an unpaired surrogate)."));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = SecretText::utf8(c.pin);
    // Even a PIN with a lone surrogate must convert, so that the rule gets to see it and name the
    // fault. The value is dereferenced below, hence the assertion.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(PINRule::check(bytes->bytes()), c.fault);
    bool sent = false;
    // The callback stands where the call to the key would be. A refused PIN must never reach it,
    // and the status then comes from the wrapper itself; an accepted one passes the callback's own
    // status through.
    const int status = withPINCString(*bytes, [&](const char*) {
      sent = true;
      return FIDO_OK;
    });
    EXPECT_EQ(sent, !c.fault) << "the key layer";
    EXPECT_EQ(status, c.fault ? FIDO_ERR_PIN_POLICY_VIOLATION : FIDO_OK);
    const auto fieldError = pinError(c.pin, 4);
    EXPECT_EQ(fieldError.has_value(), c.fault.has_value()) << "the set-PIN steps";
    // The PIN confirms itself, so a mismatch cannot be the source of the error.
    EXPECT_EQ(newPINError(c.pin, c.pin, 4), fieldError);
    EXPECT_EQ(PINPrompt::typedPINError(c.pin), fieldError) << "the PIN prompt";
    EXPECT_EQ(SetDecoyPasswordView::ruleError(c.pin).has_value(), c.fault.has_value()) << "the decoy password";
    if (!c.fault) continue;
    // Agreement on refusing is not enough: the message must fit the fault as well. There is no
    // default branch, so a compiler that warns about unhandled enumerators can point out a new
    // fault without a message.
    switch (*c.fault) {
      case Fault::tooShort: EXPECT_EQ(fieldError, pinTooShort.arg(4)); break;
      case Fault::tooLong: EXPECT_EQ(fieldError, pinTooLong); break;
      case Fault::containsNUL: EXPECT_EQ(fieldError, pinWithNUL); break;
      case Fault::unpairedSurrogate:
      case Fault::notText: EXPECT_EQ(fieldError, pinBrokenCharacter); break;
    }
  }
  // Six characters satisfy the rule's 4 but not this key's 8, and the message has to name the 8.
  EXPECT_EQ(pinError(QStringLiteral("abcdef"), 8), pinTooShort.arg(8)) << "a key's own larger minimum";
}

// Blanks are stripped at the ends only, so "aban don" fails. A line feed is not among them:
// QString::trimmed would remove it and let "abandon\n" pass, so it cannot simply take the place of
// this comparison.
TEST(CreateVaultRules, AnAnswerIgnoresSurroundingBlanksAndCaseButNotLineBreaks) {
  struct Case {
    QString typed;
    bool matches;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("abandon"), true},
      {QStringLiteral("  ABANDON\t"), true},
      {QStringLiteral(u"\u00A0Abandon\u2003"), true},  // no-break and em spaces are space separators
      {QStringLiteral("abandon\n"), false},
      {QStringLiteral("aban don"), false},
      {QString(), false},
      {QStringLiteral("ability"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(answerMatches(c.typed, QStringLiteral("abandon")), c.matches) << c.typed.toStdString();
}

// Numbers start at 1, and line breaks stand between the words with none after the last.
TEST(CreateVaultRules, TheClipboardTextNumbersEachWordOnItsOwnLine) {
  std::vector<SecureBytes> words;
  for (const char* w : {"abandon", "ability", "zoo"}) words.push_back(SecureBytes::fromText(w));
  const auto text = clipboardText(words);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(std::string(text->bytes().begin(), text->bytes().end()), "1. abandon\n2. ability\n3. zoo");
  // An empty list gives no value rather than an empty text, so callers must check before using the
  // result.
  EXPECT_FALSE(clipboardText({}).has_value());
}

}  // namespace
}  // namespace kavri
