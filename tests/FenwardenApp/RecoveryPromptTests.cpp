/*
 * Drives the 24-word recovery dialog by typing, pasting and clicking, and checks what reaches its
 * phrase check and what it answers. The fixture's tests build the dialog directly, with a check
 * that replies at once and a record of each phrase it was given. The tests of QtRecoveryPrompt go
 * through its request call, which returns only when the dialog has ended, so they queue the user's
 * actions on timers before calling it and give the verdict through a reply function. One of them
 * then searches the process's writable memory for words left behind.
 */
#include "FenwardenApp/RecoveryPrompt.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/SecretText.hpp"
#include "FenwardenApp/UserInterfaceAdapters.hpp"
#include "FenwardenCore/Bip39.hpp"

namespace kavri {
namespace {

TEST(RecoveryParse, SplitsAtEveryCharacterOutsideAToZ) {
  // Letters are folded to lower case first, so "ABLE" stays a word, while an accented letter
  // separates: the text with two accents gives "caf", "na" and "ve". Runs of separators yield no
  // empty words.
  const std::vector<std::pair<QString, QStringList>> cases = {
      {"", {}},
      {" ", {}},
      {"Abandon  ability\nABLE", {"abandon", "ability", "able"}},
      {"1. zoo, 2. wrong!", {"zoo", "wrong"}},
      {"caf\u00e9 na\u00efve", {"caf", "na", "ve"}},
      {"\tword\t", {"word"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(RecoveryPrompt::parse(text), words) << text.toStdString();
  // Unlike parse, joinedWord drops foreign characters without splitting: "ab1cd" is one word here,
  // where parse would give "ab" and "cd". Text with no letters becomes empty.
  EXPECT_EQ(RecoveryPrompt::joinedWord("ab1cd"), "abcd");
  EXPECT_EQ(RecoveryPrompt::joinedWord(" 7 "), "");
}

// The phrase's words, as a check or the answer sees them.
QStringList wordsOf(const SecureBytes& phrase) {
  // The strings made here are ordinary copies that nobody wipes, so the memory test reads its
  // phrases without this helper.
  const auto bytes = phrase.bytes();
  return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
      .split(QChar(' '));
}

std::optional<QStringList> wordsOf(const std::optional<SecureBytes>& phrase) {
  // Keeps "no answer" apart from an answered phrase, so a cancelled dialog can be compared with
  // nullopt.
  if (!phrase) return std::nullopt;
  return wordsOf(*phrase);
}

class RecoveryPromptTest : public ::testing::Test {
 protected:
  // Builds and shows the dialog with a check that replies at once. Each phrase is recorded before
  // verify judges it, so checked also counts refused phrases, and an empty checked proves that the
  // dialog never got as far as a check.
  void open(std::function<bool(const QStringList&)> verify = [](const QStringList&) { return true; }) {
    dialog = RecoveryPrompt::make([this, verify](const SecureBytes& phrase) {
      checked.push_back(wordsOf(phrase));
      return verify(wordsOf(phrase));
    });
    dialog.alert->openModal();
    // Focus and key handling depend on an active window, so the tests must not send keys before
    // this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.alert.get()));
  }
  QLineEdit* word(int n) { return dialog.alert->findChild<QLineEdit*>(QStringLiteral("word%1").arg(n)); }
  QString error() { return dialog.alert->findChild<QLabel*>(QStringLiteral("recoveryError"))->text(); }
  // Goes through the clipboard and Ctrl+V, because setText would bypass the field's handling of a
  // paste.
  void paste(int n, const QString& text) {
    QApplication::clipboard()->setText(text);
    word(n)->setFocus();
    QTest::keyClick(word(n), Qt::Key_V, Qt::ControlModifier);
  }
  // Sets the fields from code, without key events. words must hold at least 24 entries.
  void fillAll(const QStringList& words) {
    for (int i = 0; i < 24; ++i) word(i + 1)->setText(words[i]);
  }
  void TearDown() override {
    // A test may have reset dialog already, which leaves alert null.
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
  // This order matters beyond the labels: other tests click buttons()[0] to unlock and
  // buttons()[1] to cancel.
  for (auto* b : dialog.alert->buttons()) buttons << b->text();
  EXPECT_EQ(buttons, (QStringList{"Unlock", "Cancel"}));
  for (int n = 1; n <= 24; ++n) {
    ASSERT_NE(word(n), nullptr);
    EXPECT_EQ(word(n)->width(), 118);
    EXPECT_EQ(word(n)->echoMode(), QLineEdit::Password);
  }
  // Left to right, then down.
  EXPECT_LT(word(1)->x(), word(2)->x());
  // Words 1 and 3 share a row and word 4 starts the next one, so there are three to a row.
  EXPECT_EQ(word(1)->y(), word(3)->y());
  EXPECT_LT(word(3)->y(), word(4)->y());
  EXPECT_TRUE(test::processUntil([&] { return word(1)->hasFocus(); }));
  QTest::keyClicks(word(1), QStringLiteral("abandon"));
  const QImage shot = test::screenshot(dialog.alert.get(), "recovery-prompt");
  EXPECT_GE(shot.width(), 480);
  EXPECT_GE(shot.height(), 300);
}

// Asked for a repair, the dialog says so, and its button repairs.
TEST_F(RecoveryPromptTest, ForARepairTheDialogSaysItIsForARepair) {
  // Builds the dialog without open(), which does not pass the second argument that asks for a
  // repair. It is still kept in the fixture, so TearDown ends it.
  dialog = RecoveryPrompt::make([](const SecureBytes&) { return true; }, true);
  dialog.alert->openModal();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.alert.get()));
  EXPECT_EQ(dialog.alert->windowTitle(), RecoveryPrompt::repairTitle);
  EXPECT_TRUE(dialog.alert->informativeText().contains(QStringLiteral("repairs its file system")));
  QStringList buttons;
  for (auto* b : dialog.alert->buttons()) buttons << b->text();
  EXPECT_EQ(buttons, (QStringList{"Repair", "Cancel"}));
  EXPECT_FALSE(test::screenshot(dialog.alert.get(), "recovery-prompt-repair").isNull());
}

TEST_F(RecoveryPromptTest, PastingSpreadsTheWordsAndMovesOn) {
  open();
  // Three words pasted into field 5 fill fields 5 to 7 in lower case, whatever the spacing between
  // them, and the focus lands on 5 + 3 = 8.
  paste(5, QStringLiteral("Alpha  beta\ngamma"));
  EXPECT_EQ(word(5)->text(), "alpha");
  EXPECT_EQ(word(6)->text(), "beta");
  EXPECT_EQ(word(7)->text(), "gamma");
  EXPECT_TRUE(word(8)->hasFocus());

  QStringList many;
  // Thirty words, from "wa" to "wz" and then "wa" to "wd" again: six more than there are fields.
  for (int i = 0; i < 30; ++i) many << QStringLiteral("w") + QString(QChar(u'a' + i % 26));
  paste(1, many.join(' '));
  for (int n = 1; n <= 24; ++n) EXPECT_EQ(word(n)->text(), many[n - 1]);
  // Nothing after word 24 to move to: the focus stays where the paste went.
  EXPECT_TRUE(word(1)->hasFocus());
}

// Fault: a 25th word, pasted last, was dropped without a word and the first
// 24 unlocked the drive.
TEST_F(RecoveryPromptTest, MoreThanTwentyFourWordsAreRefusedUntilCorrected) {
  const QString tooMany =
      QStringLiteral("A recovery phrase has 24 words, and more were entered. Check the words, then try again.");
  // Both cases overflow by one word: 25 words from field 1, or two from field 24, where only the
  // first has a field.
  const struct {
    const char* name;
    int field;
    int words;
  } cases[] = {{"25 words into the first field", 1, 25}, {"two words into the last field", 24, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    checked.clear();
    QStringList words;
    for (int i = 0; i < 24; ++i) words << QStringLiteral("word") + QString(QChar(u'a' + i));
    fillAll(words);
    QStringList pasted;
    // The pasted words repeat what the fields already hold: for field 24 they are "wordx", which
    // is there, and "wordy", which has no field. All 24 fields therefore look complete afterwards,
    // and only the memory of the surplus word can refuse them.
    for (int i = 0; i < c.words; ++i) pasted << QStringLiteral("word") + QString(QChar(u'a' + c.field - 1 + i));
    paste(c.field, pasted.join(' '));
    EXPECT_EQ(error(), tooMany);
    dialog.alert->buttons()[0]->click();
    EXPECT_EQ(error(), tooMany);
    EXPECT_TRUE(checked.empty()) << "no phrase was tried";
    EXPECT_TRUE(dialog.alert->isVisible());
    // A correction is the user's word that the 24 are the right ones.
    word(24)->setFocus();
    // Removes the last letter, x, and types it again. The edit itself lifts the refusal, even
    // though the word ends up as it was.
    QTest::keyClick(word(24), Qt::Key_Backspace);
    QTest::keyClicks(word(24), QStringLiteral("x"));
    // A cleared error line holds one space, not an empty string.
    EXPECT_EQ(error(), QStringLiteral(" "));
    dialog.alert->buttons()[0]->click();
    EXPECT_EQ(checked.size(), 1u);
    dialog.alert->abort();
    // Lets go of the ended dialog so that the next case opens a new one.
    dialog = {};
  }
}

TEST_F(RecoveryPromptTest, TypingASpaceMovesToTheNextWordAndALoneSpaceStays) {
  open();
  word(1)->setFocus();
  // The space ends the word and is not kept in either field.
  QTest::keyClicks(word(1), QStringLiteral("abandon "));
  EXPECT_EQ(word(1)->text(), "abandon");
  EXPECT_TRUE(word(2)->hasFocus());
  // With no word typed yet there is nothing to finish, so the space is kept as text and the focus
  // does not skip a field.
  QTest::keyClicks(word(2), QStringLiteral(" "));
  EXPECT_EQ(word(2)->text(), " ");
  EXPECT_TRUE(word(2)->hasFocus());
}

TEST_F(RecoveryPromptTest, BackspaceInAnEmptyWordGoesBack) {
  open();
  word(3)->setText("abc");
  word(4)->setFocus();
  // In an empty field Backspace only moves the focus; it takes a second press to delete from the
  // word before.
  QTest::keyClick(word(4), Qt::Key_Backspace);
  EXPECT_TRUE(word(3)->hasFocus());
  EXPECT_EQ(word(3)->text(), "abc");  // consumed, not applied to word 3
  QTest::keyClick(word(3), Qt::Key_Backspace);
  EXPECT_EQ(word(3)->text(), "ab");
  word(1)->setFocus();
  // Word 1 has no field before it, so the focus must stay and not wrap round to word 24.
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
  // The field is not empty, but "42" has no letters and so counts as a missing word. The phrase
  // must be stopped here, before the check is called.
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
  // The check sees "abandon", lower-cased and without the digit, while the field keeps what was
  // typed, so the user can still find and correct it.
  word(2)->setText("Ab3andon");
  // Return in a word field acts as the Unlock button.
  QTest::keyClick(word(2), Qt::Key_Return);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0][1], "abandon");
  EXPECT_EQ(error(), QStringLiteral("Some words are incorrect. Please check again."));
  EXPECT_TRUE(dialog.alert->isVisible());
  EXPECT_EQ(word(2)->text(), "Ab3andon");
  test::screenshot(dialog.alert.get(), "recovery-prompt-wrong");
  dialog.alert->buttons()[1]->click();
  // answer() turns the dialog's result into the phrase or, after Cancel, into nothing. Either way
  // the fields must be empty afterwards.
  EXPECT_EQ(wordsOf(dialog.answer(dialog.alert->result())), std::nullopt);
  for (int n = 1; n <= 24; ++n) EXPECT_TRUE(word(n)->text().isEmpty());
}

TEST_F(RecoveryPromptTest, AnAcceptedPhraseIsAnswered) {
  open([](const QStringList& words) { return words.size() == 24; });
  QStringList words;
  for (int i = 0; i < 24; ++i) words << QStringLiteral("word") + QString(QChar(u'a' + i));
  paste(1, words.join(' '));
  dialog.alert->buttons()[0]->click();
  EXPECT_EQ(dialog.alert->result(), AlertDialog::firstButton);
  EXPECT_EQ(wordsOf(dialog.answer(dialog.alert->result())), std::optional<QStringList>(words));
  for (int n = 1; n <= 24; ++n) EXPECT_TRUE(word(n)->text().isEmpty());
}

// Valid phrases of long, uncommon words, one for each way of entering a
// phrase. Literals stay in read-only memory, so only copies the program made
// can be found in writable memory.
using Phrase = const char* const[RecoveryPrompt::wordCount];
constexpr Phrase kLongPhrase = {
    "fatigue", "combine", "immense", "release", "apology",  "awkward", "vehicle",  "olympic",
    "blanket", "gorilla", "pottery", "assault", "mushroom", "describe", "announce", "benefit",
    "ketchup", "inspire", "avocado", "disorder", "bicycle", "panther", "involve",  "curious"};
constexpr Phrase kPastedPhrase = {
    "illegal", "bargain", "surprise", "slender", "symptom", "awesome", "patient", "vintage",
    "portion", "captain", "orchard", "universe", "unaware", "faculty", "analyst", "chuckle",
    "reflect", "soldier", "biology", "caution", "situate", "tuition", "venture", "satisfy"};
constexpr Phrase kSpacedPhrase = {
    "indicate", "congress", "million", "scorpion", "fantasy", "giraffe", "kitchen", "company",
    "crystal",  "prosper",  "approve", "jealous",  "unhappy", "thunder", "diamond", "blossom",
    "strategy", "cushion",  "decline", "purchase", "surface", "predict", "spatial", "pelican"};
constexpr Phrase kShownPhrase = {
    "typical", "pioneer", "thought", "broccoli", "cinnamon", "outdoor",  "luggage",  "weather",
    "hospital", "deposit", "fragile", "conduct", "nominee",  "impulse",  "erosion",  "glimpse",
    "leisure", "miracle", "holiday", "february", "marriage", "umbrella", "emotion", "country"};
constexpr Phrase kStillShownPhrase = {
    "december", "mandate", "upgrade", "witness", "suggest",  "fashion",  "obvious",  "drastic",
    "obscure",  "poverty", "dentist", "plastic", "pyramid",  "elephant", "accident", "airport",
    "innocent", "shallow", "mechanic", "balcony", "crucial", "elegant",  "tornado",  "lobster"};

QWidget* recoveryDialog() {
  // Looks for the field "word1" so that another modal window is not taken for the recovery dialog.
  // Gives null while none is open, which lets callers poll.
  auto* modal = QApplication::activeModalWidget();
  return modal && modal->findChild<QLineEdit*>(QStringLiteral("word1")) ? modal : nullptr;
}

// The ways a user puts a phrase into the dialog.
enum class Entry {
  typed,       // one word per field
  pasted,      // the whole phrase pasted into the first field
  spaced,      // typed in one go, a space moving on to the next field
  shown,       // typed one word per field with "Show words" on, then off again
  stillShown,  // typed with "Show words" on, left on
};

// The phrase as one text with single spaces, built in one buffer so that
// no shorter copies of it are left behind; the caller wipes it.
QString joined(const Phrase& phrase) {
  // Starts with the separators, 23 for 24 words, then adds the letters. With the exact length
  // reserved, no append has to move the text and free a partial copy.
  qsizetype length = RecoveryPrompt::wordCount - 1;
  for (const char* word : phrase) length += static_cast<qsizetype>(std::strlen(word));
  QString text;
  text.reserve(length);
  for (const char* word : phrase) {
    if (!text.isEmpty()) text.append(QChar(' '));
    // Appends straight from the literal; a temporary QString for each word would be freed with the
    // word still in it.
    text.append(QLatin1StringView(word));
  }
  return text;
}

// Enters the phrase in one of the ways above, leaving the dialog ready for Unlock. clipboardText
// is filled only for a paste; the caller has to clear the clipboard and wipe the text.
void enter(QWidget* dialog, Entry entry, const Phrase& phrase, QString& clipboardText) {
  const auto field = [dialog](int n) { return dialog->findChild<QLineEdit*>(QStringLiteral("word%1").arg(n)); };
  const auto typeWords = [&] {
    for (int n = 1; n <= RecoveryPrompt::wordCount; ++n) {
      for (const char* c = phrase[n - 1]; *c != 0; ++c) QTest::keyClick(field(n), *c);
    }
  };
  auto* reveal = dialog->findChild<QCheckBox*>();
  switch (entry) {
    case Entry::typed:
      typeWords();
      break;
    case Entry::pasted:
      clipboardText = joined(phrase);
      QApplication::clipboard()->setText(clipboardText);
      field(1)->setFocus();
      QTest::keyClick(field(1), Qt::Key_V, Qt::ControlModifier);
      break;
    case Entry::spaced:
      // The keys below go to whichever widget has the focus, so typing must not start before the
      // first field has it.
      ASSERT_TRUE(test::processUntil([&] { return QApplication::focusWidget() == field(1); }));
      for (int n = 1; n <= RecoveryPrompt::wordCount; ++n) {
        for (const char* c = phrase[n - 1]; *c != 0; ++c) QTest::keyClick(QApplication::focusWidget(), *c);
        // The space is what moves the focus on. None follows the last word, which has no next
        // field.
        if (n < RecoveryPrompt::wordCount) QTest::keyClick(QApplication::focusWidget(), ' ');
      }
      break;
    case Entry::shown:
    case Entry::stillShown:
      reveal->click();
      typeWords();
      // Hiding the words again adds a second change of echo mode while the fields are full;
      // stillShown ends the dialog with them readable.
      if (entry == Entry::shown) reveal->click();
      break;
  }
}

TEST(RecoveryPromptSecrets, NoWordOfAnAcceptedPhraseStaysInWritableMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in its quarantine without wiping
  // them and maps terabytes of shadow memory: the scan proves nothing there
  // and would outlast the test's time limit.
  GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
  const struct {
    const char* name;
    Entry entry;
    const Phrase& phrase;
  } cases[] = {
      {"typed", Entry::typed, kLongPhrase},
      {"pasted", Entry::pasted, kPastedPhrase},
      {"spaced", Entry::spaced, kSpacedPhrase},
      {"shown", Entry::shown, kShownPhrase},
      {"still shown", Entry::stillShown, kStillShownPhrase},
  };
  for (const auto& [name, entry, words] : cases) {
    SCOPED_TRACE(name);
    // The words this process did not hold before; the others prove nothing.
    const auto watched = test::wordsNotHeld(words);
    // Words already in memory are left out, so the list could shrink until the test proved
    // nothing. At least 18 of the 24 must remain.
    ASSERT_GE(watched.size(), 18u);

    // What the user put on the clipboard is theirs: the test takes it off
    // again and wipes it once the dialog has ended.
    QString clipboardText;
    // Queued before request, which blocks until the dialog ends; the timer fires inside the
    // dialog's own event loop. clipboardText and words are captured by reference and outlive that
    // call.
    QTimer::singleShot(0, [entry, &words, &clipboardText] {
      ASSERT_TRUE(test::processUntil([] { return recoveryDialog() != nullptr; }));
      QWidget* dialog = recoveryDialog();
      enter(dialog, entry, words, clipboardText);
      dialog->findChildren<QPushButton*>().first()->click();
    });
    bool unlocked = false;
    QtRecoveryPrompt().request(
        "KAVRI", PINPurpose::unlock,
        [](const SecureBytes& phrase, std::function<void(bool)> reply) {
          // As the registry does: read on later, after a trip through the loop.
          QTimer::singleShot(0, [phrase, reply] {
            bool ok = true;
            try {
              // An exception from entropy means a bad phrase and becomes a false verdict. The
              // entropy is as secret as the words, so it is zeroized at once.
              BIP39::entropy(phrase).zeroize();
            } catch (...) {
              ok = false;
            }
            reply(ok);
          });
        },
        [&unlocked](std::optional<SecureBytes> phrase) {
          ASSERT_TRUE(phrase.has_value());
          BIP39::entropy(*phrase).zeroize();
          unlocked = true;
        });
    ASSERT_TRUE(unlocked);
    // Qt strings share their buffer when copied, so the clipboard may hold the same one. Clearing
    // it first gives up that share before the wipe.
    if (!clipboardText.isEmpty()) QApplication::clipboard()->clear();
    SecretText::wipe(clipboardText);
    // Objects passed to deleteLater are not surely gone when request returns. Sending their
    // deletion events now ends them before the scan, which would otherwise find words in objects
    // still waiting to be deleted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    for (const auto word : watched) EXPECT_FALSE(test::writableMemoryHolds(word)) << word;
  }
}

TEST(RecoveryPromptCheck, WhileTheCheckRunsTheButtonsWaitAndALateVerdictIsDropped) {
  int checks = 0;
  std::function<void(bool)> pendingReply;
  bool buttonsWaited = false;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(test::processUntil([] { return recoveryDialog() != nullptr; }));
    // A guarded pointer, which turns null if the dialog is deleted while the inner timer still
    // holds it.
    QPointer<AlertDialog> dialog = qobject_cast<AlertDialog*>(recoveryDialog());
    for (int n = 1; n <= RecoveryPrompt::wordCount; ++n) {
      dialog->findChild<QLineEdit*>(QStringLiteral("word%1").arg(n))->setText(n < 24 ? "abandon" : "art");
    }
    // In the check's own loop: Cancel, Escape and a second Unlock change
    // nothing; then the dialog is ended another way (the application quits)
    // before the verdict comes.
    QTimer::singleShot(0, [&, dialog] {
      // pendingReply is set once the dialog has asked for a check, so from here on a verdict is
      // outstanding.
      ASSERT_TRUE(test::processUntil([&] { return pendingReply != nullptr; }));
      buttonsWaited = !dialog->buttons()[0]->isEnabled() && !dialog->buttons()[1]->isEnabled();
      dialog->buttons()[1]->click();
      QTest::keyClick(dialog, Qt::Key_Escape);
      QTest::keyClick(dialog->findChild<QLineEdit*>(QStringLiteral("word24")), Qt::Key_Return);
      EXPECT_TRUE(dialog->isVisible());
      dialog->abort();
      // The verdict is "correct", but it comes after abort(), so it must not turn the ended dialog
      // into an unlock.
      pendingReply(true);
    });
    // Clicked only after the inner timer is queued, because the wait for the verdict may run
    // inside this click, and then nothing after it would run in time.
    dialog->buttons()[0]->click();
  });
  // The outer optional tells whether the answer callback ran at all, the inner one whether it
  // brought a phrase. The test needs the first set and the second empty.
  std::optional<std::optional<SecureBytes>> answered;
  QtRecoveryPrompt().request(
      "KAVRI", PINPurpose::unlock,
      [&](const SecureBytes&, std::function<void(bool)> reply) {
        ++checks;
        pendingReply = std::move(reply);
      },
      [&](std::optional<SecureBytes> phrase) { answered = std::move(phrase); });
  EXPECT_TRUE(buttonsWaited);
  // The Return key in word 24 came during the check and must not have started a second one.
  EXPECT_EQ(checks, 1);
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(answered->has_value()) << "a verdict after the dialog ended unlocks nothing";
}

TEST_F(RecoveryPromptTest, CorrectingAWordClearsTheIncorrectLine) {
  open([](const QStringList&) { return false; });
  QStringList words;
  for (int i = 0; i < 24; ++i) words << "abandon";
  fillAll(words);
  dialog.alert->buttons()[0]->click();
  ASSERT_EQ(error(), QStringLiteral("Some words are incorrect. Please check again."));
  // One edit in any single field is enough to withdraw the message, as it spoke of the phrase
  // before the edit.
  QTest::keyClick(word(3), Qt::Key_Backspace);
  EXPECT_EQ(error().trimmed(), QString());
}

}  // namespace
}  // namespace kavri
