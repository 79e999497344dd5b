#include "FenwardenApp/RecoveryPrompt.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"

namespace kavri {
namespace {

TEST(RecoveryParse, SplitsAtEveryCharacterOutsideAToZ) {
  const std::vector<std::pair<QString, QStringList>> cases = {
      {"", {}},
      {" ", {}},
      {"Abandon  ability\nABLE", {"abandon", "ability", "able"}},
      {"1. zoo, 2. wrong!", {"zoo", "wrong"}},
      {"caf\u00e9 na\u00efve", {"caf", "na", "ve"}},
      {"\tword\t", {"word"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(RecoveryPrompt::parse(text), words) << text.toStdString();
  EXPECT_EQ(RecoveryPrompt::joinedWord("ab1cd"), "abcd");
  EXPECT_EQ(RecoveryPrompt::joinedWord(" 7 "), "");
}

class RecoveryPromptTest : public ::testing::Test {
 protected:
  void open(RecoveryPrompt::Verify verify = [](const QStringList&) { return true; }) {
    dialog = RecoveryPrompt::make([this, verify](const QStringList& words) {
      checked.push_back(words);
      return verify(words);
    });
    dialog.alert->openModal();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.alert.get()));
  }
  QLineEdit* word(int n) { return dialog.alert->findChild<QLineEdit*>(QStringLiteral("word%1").arg(n)); }
  QString error() { return dialog.alert->findChild<QLabel*>(QStringLiteral("recoveryError"))->text(); }
  void paste(int n, const QString& text) {
    QApplication::clipboard()->setText(text);
    word(n)->setFocus();
    QTest::keyClick(word(n), Qt::Key_V, Qt::ControlModifier);
  }
  void fillAll(const QStringList& words) {
    for (int i = 0; i < 24; ++i) word(i + 1)->setText(words[i]);
  }
  void TearDown() override {
    if (dialog.alert) dialog.alert->abort();
  }

  RecoveryPrompt::Dialog dialog;
  std::vector<QStringList> checked;
};

TEST_F(RecoveryPromptTest, LaysOutTwentyFourNumberedWordsWithTheFirstFocused) {
  open();
  EXPECT_EQ(dialog.alert->windowTitle(), QStringLiteral("Unlock KAVRI Drive with recovery phrase"));
  EXPECT_EQ(dialog.alert->informativeText(),
            QStringLiteral("Enter the 24 recovery words you wrote down. You can paste the whole phrase into the "
                           "first box."));
  QStringList buttons;
  for (auto* b : dialog.alert->buttons()) buttons << b->text();
  EXPECT_EQ(buttons, (QStringList{"Unlock", "Cancel"}));
  for (int n = 1; n <= 24; ++n) {
    ASSERT_NE(word(n), nullptr);
    EXPECT_EQ(word(n)->width(), 118);
    EXPECT_EQ(word(n)->echoMode(), QLineEdit::Password);
  }
  // Left to right, then down.
  EXPECT_LT(word(1)->x(), word(2)->x());
  EXPECT_EQ(word(1)->y(), word(3)->y());
  EXPECT_LT(word(3)->y(), word(4)->y());
  EXPECT_TRUE(test::processUntil([&] { return word(1)->hasFocus(); }));
  QTest::keyClicks(word(1), QStringLiteral("abandon"));
  const QImage shot = test::screenshot(dialog.alert.get(), "recovery-prompt");
  EXPECT_GE(shot.width(), 480);
  EXPECT_GE(shot.height(), 300);
}

TEST_F(RecoveryPromptTest, PastingSpreadsTheWordsAndMovesOn) {
  open();
  paste(5, QStringLiteral("Alpha  beta\ngamma"));
  EXPECT_EQ(word(5)->text(), "alpha");
  EXPECT_EQ(word(6)->text(), "beta");
  EXPECT_EQ(word(7)->text(), "gamma");
  EXPECT_TRUE(word(8)->hasFocus());

  QStringList many;
  for (int i = 0; i < 30; ++i) many << QStringLiteral("w") + QString(QChar(u'a' + i % 26));
  paste(1, many.join(' '));
  for (int n = 1; n <= 24; ++n) EXPECT_EQ(word(n)->text(), many[n - 1]);
  // Nothing after word 24 to move to: the focus stays where the paste went.
  EXPECT_TRUE(word(1)->hasFocus());
}

TEST_F(RecoveryPromptTest, TypingASpaceMovesToTheNextWordAndALoneSpaceStays) {
  open();
  word(1)->setFocus();
  QTest::keyClicks(word(1), QStringLiteral("abandon "));
  EXPECT_EQ(word(1)->text(), "abandon");
  EXPECT_TRUE(word(2)->hasFocus());
  QTest::keyClicks(word(2), QStringLiteral(" "));
  EXPECT_EQ(word(2)->text(), " ");
  EXPECT_TRUE(word(2)->hasFocus());
}

TEST_F(RecoveryPromptTest, BackspaceInAnEmptyWordGoesBack) {
  open();
  word(3)->setText("abc");
  word(4)->setFocus();
  QTest::keyClick(word(4), Qt::Key_Backspace);
  EXPECT_TRUE(word(3)->hasFocus());
  EXPECT_EQ(word(3)->text(), "abc");  // consumed, not applied to word 3
  QTest::keyClick(word(3), Qt::Key_Backspace);
  EXPECT_EQ(word(3)->text(), "ab");
  word(1)->setFocus();
  QTest::keyClick(word(1), Qt::Key_Backspace);
  EXPECT_TRUE(word(1)->hasFocus());
}

TEST_F(RecoveryPromptTest, ShowWordsKeepsTextAndFocus) {
  open();
  word(2)->setText("secret");
  word(2)->setFocus();
  auto* reveal = dialog.alert->findChild<QCheckBox*>();
  reveal->click();
  EXPECT_EQ(word(2)->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(word(2)->text(), "secret");
  EXPECT_TRUE(word(2)->hasFocus());
  reveal->click();
  EXPECT_EQ(word(2)->echoMode(), QLineEdit::Password);
}

TEST_F(RecoveryPromptTest, AMissingWordIsReportedAndFocused) {
  open();
  QStringList words;
  for (int i = 0; i < 24; ++i) words << "word";
  fillAll(words);
  word(7)->setText("42");
  dialog.alert->buttons()[0]->click();
  EXPECT_EQ(error(), QStringLiteral("Please enter all 24 words."));
  EXPECT_TRUE(word(7)->hasFocus());
  EXPECT_TRUE(checked.empty());
  EXPECT_TRUE(dialog.alert->isVisible());
}

TEST_F(RecoveryPromptTest, AWrongChecksumKeepsTheDialogAndCancelAnswersNone) {
  open([](const QStringList&) { return false; });
  QStringList words;
  for (int i = 0; i < 24; ++i) words << "abandon";
  fillAll(words);
  word(2)->setText("Ab3andon");
  QTest::keyClick(word(2), Qt::Key_Return);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0][1], "abandon");
  EXPECT_EQ(error(), QStringLiteral("Some words are incorrect. Please check again."));
  EXPECT_TRUE(dialog.alert->isVisible());
  EXPECT_EQ(word(2)->text(), "Ab3andon");
  test::screenshot(dialog.alert.get(), "recovery-prompt-wrong");
  dialog.alert->buttons()[1]->click();
  EXPECT_EQ(dialog.answer(dialog.alert->result()), std::nullopt);
  for (int n = 1; n <= 24; ++n) EXPECT_TRUE(word(n)->text().isEmpty());
}

TEST_F(RecoveryPromptTest, AnAcceptedPhraseIsAnswered) {
  open([](const QStringList& words) { return words.size() == 24; });
  QStringList words;
  for (int i = 0; i < 24; ++i) words << QStringLiteral("word") + QString(QChar(u'a' + i));
  paste(1, words.join(' '));
  dialog.alert->buttons()[0]->click();
  EXPECT_EQ(dialog.alert->result(), AlertDialog::firstButton);
  EXPECT_EQ(dialog.answer(dialog.alert->result()), std::optional<QStringList>(words));
  for (int n = 1; n <= 24; ++n) EXPECT_TRUE(word(n)->text().isEmpty());
}

}  // namespace
}  // namespace kavri
