// What the create window leaves of the recovery phrase it put on a real
// desktop's clipboard (X11 under Xvfb, Wayland under headless sway): no
// whole copy of the copied text, as UTF-8 or as UTF-16, in any writable
// memory of the process once the window has ended, by every road out of
// it. The offscreen clipboard never runs the desktop's clipboard code; this
// one does, including a paste by another program.
#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "AppTestSupport.hpp"
#include "CreateWizardSupport.hpp"
#include "FenwardenApp/Wizards/WizardScaffold.hpp"
#include "FenwardenCore/SecureBytes.hpp"

namespace kavri {
namespace {

using Phase = CreateVaultView::Phase;
using test::Phrase;

// One phrase per road, so that no road's leftovers count for another.
constexpr Phrase kEndedPhrase = {
    "abstract", "absurd",   "accident", "acoustic", "actress",  "adjust",   "advance",  "aerobic",
    "airport",  "alcohol",  "alphabet", "amateur",  "ambition", "anchor",   "ancient",  "antenna",
    "anxiety",  "apology",  "appetite", "arctic",   "artefact", "athlete",  "auction",  "autumn"};
constexpr Phrase kReplacedPhrase = {
    "faculty",  "fashion",  "february", "fiction",  "fitness",  "flamingo", "fortune",  "fragile",
    "furnace",  "gadget",   "galaxy",   "garbage",  "garlic",   "genuine",  "giraffe",  "glimpse",
    "gorilla",  "gravity",  "guitar",   "hamster",  "harvest",  "helmet",   "hospital", "hurdle"};
constexpr Phrase kPastedPhrase = {
    "bachelor", "bamboo",   "banana",   "barrel",   "biscuit",  "blanket",  "blizzard", "bracket",
    "broccoli", "brother",  "buffalo",  "butter",   "cabbage",  "cactus",   "camera",   "canyon",
    "cardboard","carpet",   "catalog",  "ceiling",  "champion", "cherry",   "chimney",  "cinnamon"};
constexpr Phrase kShownPhrase = {
    "mosquito", "tortoise", "skeleton", "hedgehog", "festival", "dinosaur", "kangaroo", "mushroom",
    "squirrel", "scissors", "treasure", "umbrella", "volcano",  "universe", "wardrobe", "whisper",
    "cupboard", "dolphin",  "envelope", "gasoline", "horizon",  "lemonade", "marathon", "notebook"};
// Shown by the window that replaces another; not watched.
constexpr Phrase kNewerPhrase = {
    "ignore",   "illness",  "immune",   "impulse",  "infant",   "inhale",   "inmate",   "insect",
    "jaguar",   "jealous",  "journey",  "jungle",   "kitchen",  "kidney",   "ladder",   "laundry",
    "lecture",  "leopard",  "liberty",  "lizard",   "lobster",  "lottery",  "luggage",  "lunar"};

enum class Road {
  copiedThenEnded,     // copied, then the window ended
  copiedThenReplaced,  // copied, never pasted; another create window took its place
  copiedAndPasted,     // copied, pasted by another program, then the window ended
  shownNotCopied,      // shown, never copied
};

// The text "Copy to Clipboard" puts on the clipboard, as the needle of the
// scans; the string it was built in is overwritten.
std::unique_ptr<test::ScanNeedle> copiedText(const Phrase& phrase) {
  std::string text;
  text.reserve(512);
  for (std::size_t i = 0; i < 24; ++i) {
    if (i > 0) text += '\n';
    text += std::to_string(i + 1) + ". " + phrase[i];
  }
  auto needle = std::make_unique<test::ScanNeedle>(text);
  secureWipe(text.data(), text.size());
  return needle;
}

bool onWayland() { return QGuiApplication::platformName() == QStringLiteral("wayland"); }

// Runs a program to its end while this process keeps serving the desktop
// (its clipboard above all); answers what it wrote.
QByteArray runServing(const QString& command) {
  QProcess program;
  program.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
  QEventLoop loop;
  QObject::connect(&program, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&program, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  // A bound, not a pace: the program ends as soon as it has done its work.
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  if (program.state() != QProcess::NotRunning) loop.exec();
  if (program.state() != QProcess::NotRunning) {
    program.kill();
    program.waitForFinished();
  }
  return program.readAllStandardOutput().trimmed();
}

// "Copy to Clipboard" pressed as a user does. A Wayland compositor takes a
// selection only from a client it sent input to, so there the button gets
// a real key press through a virtual keyboard (wtype); a keyboard that
// arrives while its first press is under way may lose it, so the press is
// repeated until the copy was made.
void pressCopy(CreateVaultView& view) {
  QPushButton* button = view.copyButton();
  ASSERT_NE(button, nullptr);
  if (!onWayland()) return button->click();
  button->setFocus();
  for (int attempt = 0; attempt < 20 && !view.copied(); ++attempt) {
    runServing(QStringLiteral("wtype -k space"));
    QApplication::processEvents();
  }
}

// Another program reads the clipboard as a desktop program does, while this
// process serves it; answers the SHA-256 of what it read (the text itself
// never comes back into this process).
QByteArray pastedDigest() {
  const QString reader =
      onWayland() ? QStringLiteral("wl-paste --no-newline") : QStringLiteral("xclip -o -selection clipboard");
  return runServing(reader + QStringLiteral(" | sha256sum | cut -d' ' -f1"));
}

class CopiedPhraseOnADesktop : public test::CreateWizardTest {
 protected:
  static void show(test::OpenWizard& wizard, const Phrase& phrase) {
    showPhrase(wizard, phrase);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard.view.get()));
  }
};

TEST_F(CopiedPhraseOnADesktop, NoCopyOfTheCopiedPhraseStaysInMemoryOnceTheWindowEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not meaningful under AddressSanitizer";
#endif
  ASSERT_TRUE(QGuiApplication::platformName() == QStringLiteral("xcb") || onWayland())
      << "runs on a desktop: " << QGuiApplication::platformName().toStdString();
  const struct {
    const char* name;
    Road road;
    const Phrase& phrase;
  } cases[] = {
      {"copied, then the window ended", Road::copiedThenEnded, kEndedPhrase},
      {"copied, never pasted, window replaced", Road::copiedThenReplaced, kReplacedPhrase},
      {"copied and pasted by another program", Road::copiedAndPasted, kPastedPhrase},
      {"shown but not copied", Road::shownNotCopied, kShownPhrase},
  };
  makeRegistry();
  for (const auto& [name, road, phrase] : cases) {
    SCOPED_TRACE(name);
    const auto needle = copiedText(phrase);
    ASSERT_EQ(test::writableMemoryCopies(*needle), test::MemoryCopies{}) << "nothing of it before the window";
    auto wizard = openWizard();
    show(*wizard, phrase);
    std::unique_ptr<test::OpenWizard> newer;
    if (road != Road::shownNotCopied) {
      pressCopy(*wizard->view);
      ASSERT_TRUE(wizard->view->copied()) << "the desktop took the copy";
    }
    if (road == Road::copiedAndPasted) {
      const QByteArray expected =
          QCryptographicHash::hash(QByteArrayView(needle->text().data(), static_cast<qsizetype>(needle->text().size())),
                                   QCryptographicHash::Sha256)
              .toHex();
      EXPECT_EQ(pastedDigest(), expected) << "the other program read the whole phrase";
    }
    if (road == Road::copiedThenReplaced) {
      newer = openWizard();
      show(*newer, kNewerPhrase);
    }
    endWizard(wizard);
    const test::MemoryCopies left = test::writableMemoryCopies(*needle);
    std::cout << "[ scan     ] " << QGuiApplication::platformName().toStdString() << ", " << name << ": " << left.utf8
              << " UTF-8 + " << left.utf16 << " UTF-16 copies" << std::endl;
    EXPECT_EQ(left.utf8, 0) << "UTF-8 copies";
    EXPECT_EQ(left.utf16, 0) << "UTF-16 copies";
    endWizard(newer);
    // On X11 the selection is ours to give up. A Wayland compositor takes a
    // change of selection only from a client it has lately seen input from,
    // and on a busy machine it may refuse the clearing after another program
    // pasted: there the scan above is what holds.
    if (QGuiApplication::platformName() != QStringLiteral("wayland")) {
      EXPECT_TRUE(test::processUntil([] {
        return !QApplication::clipboard()->mimeData()->formats().contains(QStringLiteral("x-kde-passwordManagerHint"));
      })) << "the phrase is off the clipboard";
    }
  }
}

}  // namespace
}  // namespace kavri
