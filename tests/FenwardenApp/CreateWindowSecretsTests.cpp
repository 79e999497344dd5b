// What the create window leaves of the recovery phrase it showed: nothing,
// in any writable memory of the process, once the window has ended, by
// every road a user takes out of it.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "AppTestSupport.hpp"
#include "CreateWizardSupport.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {
namespace {

using Phase = CreateVaultView::Phase;

// Phrases of long, uncommon words, one for each road. Literals stay in
// read-only memory, so only copies the program made can be found in
// writable memory.
using test::Phrase;
constexpr Phrase kShownPhrase = {
    "mosquito", "tortoise", "skeleton", "hedgehog", "festival", "dinosaur", "kangaroo", "mushroom",
    "squirrel", "scissors", "treasure", "umbrella", "volcano",  "universe", "wardrobe", "whisper",
    "cupboard", "dolphin",  "envelope", "gasoline", "horizon",  "lemonade", "marathon", "notebook"};
constexpr Phrase kCopiedPhrase = {
    "abstract", "absurd",   "accident", "acoustic", "actress",  "adjust",   "advance",  "aerobic",
    "airport",  "alcohol",  "alphabet", "amateur",  "ambition", "anchor",   "ancient",  "antenna",
    "anxiety",  "apology",  "appetite", "arctic",   "artefact", "athlete",  "auction",  "autumn"};
constexpr Phrase kCheckedPhrase = {
    "bachelor", "bamboo",   "banana",   "barrel",   "biscuit",  "blanket",  "blizzard", "bracket",
    "broccoli", "brother",  "buffalo",  "butter",   "cabbage",  "cactus",   "camera",   "canyon",
    "cardboard","carpet",   "catalog",  "ceiling",  "champion", "cherry",   "chimney",  "cinnamon"};
constexpr Phrase kDiscardedPhrase = {
    "dynamic",  "earnest",  "economy",  "eyebrow",  "elephant", "elevator", "embrace",  "emerge",
    "employ",   "endless",  "enforce",  "engine",   "enhance",  "enrich",   "entire",   "episode",
    "erosion",  "eternal",  "evolve",   "exhaust",  "exotic",   "expand",   "explain",  "fabric"};
constexpr Phrase kReplacedPhrase = {
    "faculty",  "fashion",  "february", "fiction",  "fitness",  "flamingo", "fortune",  "fragile",
    "furnace",  "gadget",   "galaxy",   "garbage",  "garlic",   "genuine",  "giraffe",  "glimpse",
    "gorilla",  "gravity",  "guitar",   "hamster",  "harvest",  "helmet",   "hospital", "hurdle"};
// Shown by the window that replaces the one above; not watched.
constexpr Phrase kNewerPhrase = {
    "ignore",   "illness",  "immune",   "impulse",  "infant",   "inhale",   "inmate",   "insect",
    "jaguar",   "jealous",  "journey",  "jungle",   "kitchen",  "kidney",   "ladder",   "laundry",
    "lecture",  "leopard",  "liberty",  "lizard",   "lobster",  "lottery",  "luggage",  "lunar"};

// How the user leaves the window.
enum class Road {
  shown,      // looked at the phrase and closed the window
  copied,     // copied it to the clipboard, then closed
  checked,    // answered the quiz and kept the drive
  discarded,  // typed part of the answer, then closed and discarded
  replaced,   // opened another create window, which took its place
};

class CreateWindowSecrets : public test::CreateWizardTest {
 protected:
  // The phrase shown in the wizard's window, drawn once; the copies made to
  // hand it over are wiped, as a creation wipes its own.
  static void show(test::OpenWizard& wizard, const Phrase& phrase) {
    showPhrase(wizard, phrase);
    QApplication::processEvents();
    EXPECT_FALSE(wizard.view->grab().isNull());
  }
  // The quiz's word typed key by key: no text of the whole word is made.
  static void typeAnswer(QLineEdit* field, const char* word, std::size_t letters) {
    ASSERT_NE(field, nullptr);
    for (std::size_t i = 0; i < letters && word[i] != 0; ++i) QTest::keyClick(field, word[i]);
  }
};

TEST_F(CreateWindowSecrets, NoWordOfThePhraseStaysInWritableMemoryOnceTheWindowEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
  const struct {
    const char* name;
    Road road;
    const Phrase& phrase;
  } cases[] = {
      {"shown and closed", Road::shown, kShownPhrase},
      {"copied and closed", Road::copied, kCopiedPhrase},
      {"checked and kept", Road::checked, kCheckedPhrase},
      {"discarded", Road::discarded, kDiscardedPhrase},
      {"replaced by another create window", Road::replaced, kReplacedPhrase},
  };
  makeRegistry();
  for (const auto& [name, road, phrase] : cases) {
    SCOPED_TRACE(name);
    const auto watched = test::wordsNotHeld(phrase);
    ASSERT_GE(watched.size(), 18u);

    pick = 5;
    auto wizard = openWizard();
    show(*wizard, phrase);
    std::unique_ptr<test::OpenWizard> newer;
    switch (road) {
      case Road::shown:
        break;
      case Road::copied:
        ASSERT_NE(wizard->view->copyButton(), nullptr);
        wizard->view->copyButton()->click();
        ASSERT_TRUE(QApplication::clipboard()->mimeData()->hasText());
        break;
      case Road::checked:
        typeAnswer(wizard->view->answerField(), phrase[5], 99);
        wizard->view->button(CreateVaultView::finishTitle)->click();
        EXPECT_EQ(wizard->confirmations, 1);
        EXPECT_EQ(wizard->closes, 1) << "the right word closes the window";
        break;
      case Road::discarded:
        // A wrong answer first: the step is drawn again, carrying it.
        typeAnswer(wizard->view->answerField(), phrase[5], 4);
        wizard->view->button(CreateVaultView::finishTitle)->click();
        ASSERT_TRUE(wizard->view->recoveryWrong());
        typeAnswer(wizard->view->answerField(), phrase[5] + 4, 2);
        wizard->view->discardOwnPending();
        break;
      case Road::replaced:
        newer = openWizard();
        show(*newer, kNewerPhrase);
        break;
    }
    endWizard(wizard);
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty()) << "nothing of the phrase on the clipboard";
    for (const auto word : watched) EXPECT_FALSE(test::writableMemoryHolds(word)) << word;
    endWizard(newer);
  }
}

}  // namespace
}  // namespace kavri
