// The create-drive wizard's rules without a window: the new-PIN check, the
// quiz's comparison and the clipboard text of the phrase.
#include <gtest/gtest.h>

#include "FenwardenApp/Wizards/CreateVaultRules.hpp"

namespace kavri {
namespace {

using namespace CreateVaultRules;

TEST(CreateVaultRules, ANewPINIsMeasuredInUTF8BytesAndComparedComposed) {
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
      {composed, composed, 8, std::nullopt},
      {composed, composed, 9, QStringLiteral("At least 9 characters.")},
      {composed, composed.normalized(QString::NormalizationForm_D), 8, std::nullopt},
      {QStringLiteral(""), QStringLiteral(""), 4, QStringLiteral("At least 4 characters.")},
      {QStringLiteral(""), QStringLiteral(""), 0, QStringLiteral("At least 0 characters.")},
      {QString(63, QChar(u'7')), QString(63, QChar(u'7')), 4, std::nullopt},
      {QString(64, QChar(u'7')), QString(64, QChar(u'7')), 4, pinTooLong},
      {QString(32, QChar(u'\u00E9')), QString(32, QChar(u'\u00E9')), 4, pinTooLong},  // 32 letters, 64 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newPINError(c.pin, c.confirmation, c.minimum), c.error) << c.pin.toStdString() << " / " << c.minimum;
  }
}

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

TEST(CreateVaultRules, TheClipboardTextNumbersEachWordOnItsOwnLine) {
  std::vector<SecureBytes> words;
  for (const char* w : {"abandon", "ability", "zoo"}) words.push_back(SecureBytes::fromText(w));
  EXPECT_EQ(clipboardText(words), QStringLiteral("1. abandon\n2. ability\n3. zoo"));
  EXPECT_EQ(clipboardText({}), QString());
}

}  // namespace
}  // namespace kavri
