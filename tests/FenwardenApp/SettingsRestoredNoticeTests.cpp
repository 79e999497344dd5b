/*
 * Checks the notice about restored settings at two levels. The wording is compared as plain
 * strings, from restoration values made by hand. The window is then tested against a real settings
 * file: one store writes it, the file is emptied on disk, and a second store has to recover the
 * values before the notice has anything to say. The steps of that test build on each other, since
 * the notice must stay away while the file is intact and appear only after the damage.
 */
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AppTestSupport.hpp"
#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/SettingsRestoredNotice.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using Source = SettingsStore::Restoration::Source;

TEST(SettingsRestoredNotice, SaysWhatCameBackAndWhereTheDamagedFileIs) {
  const fs::path kept = "/home/u/.config/Kavri/settings.json.damaged-20261217T013245Z";
  struct Case {
    Source source;
    std::optional<fs::path> damaged;
    // The count shapes the body: 3 gives "3 KAVRI Drives", 1 gives the singular "1 KAVRI Drive",
    // and 0 drops the list from the sentence, leaving "your other settings".
    std::size_t drives;
    std::string title, body;
  };
  const std::vector<Case> cases{
      {Source::lastGoodCopy, kept, 3, "KAVRI restored your settings",
       "Your settings file was damaged. KAVRI restored your list of 3 KAVRI Drives and your other settings from the "
       "last copy it had saved. The damaged file is kept at " + kept.string() + "."},
      {Source::lastGoodCopy, std::nullopt, 1, "KAVRI restored your settings",
       "Your settings file was missing. KAVRI restored your list of 1 KAVRI Drive and your other settings from the "
       "last copy it had saved."},
      {Source::lastGoodCopy, kept, 0, "KAVRI restored your settings",
       "Your settings file was damaged. KAVRI restored your other settings from the last copy it had saved. The "
       "damaged file is kept at " + kept.string() + "."},
      {Source::damagedFile, kept, 2, "KAVRI restored part of your settings",
       "Your settings file was damaged. KAVRI restored what could still be read of it, with your list of 2 KAVRI "
       "Drives. If a drive is missing, add it again with Add existing KAVRI Drive. The damaged file is kept at " +
           kept.string() + "."},
      {Source::nothing, kept, 0, "KAVRI couldn’t read your settings",
       "Your settings file was damaged. Nothing in it could be read, so KAVRI starts with its default settings. Add "
       "your drives again with Add existing KAVRI Drive. The damaged file is kept at " + kept.string() + "."},
  };
  for (const auto& c : cases) {
    const auto [title, body] = SettingsRestoredNotice::text({c.source, c.damaged}, c.drives);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
}

TEST(SettingsRestoredNotice, AWindowOnlyWhenTheStoreRestoredSomething) {
  const auto folder = test::scratchFolder("restored");
  const auto file = folder / "Kavri" / "settings.json";
  {
    SettingsStore earlier(file);
    earlier.setStrings("vaultPaths", {"/home/u/Kavri/a.kavri", "/home/u/Kavri/b.kavri"});
  }
  EXPECT_EQ(SettingsRestoredNotice::showIfRestored(SettingsStore(file)), nullptr);

  // The temporary stream closes at the end of this statement, so the next store finds a file of
  // zero bytes. The two drives checked below can then come only from the copy kept by the earlier
  // store.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "";
  const SettingsStore settings(file);
  // QPointer becomes null when the window is destroyed. The last check waits for that, and a raw
  // pointer would dangle there.
  QPointer<AlertDialog> window = SettingsRestoredNotice::showIfRestored(settings);
  ASSERT_TRUE(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_EQ(window->messageText(), QStringLiteral("KAVRI restored your settings"));
  EXPECT_TRUE(window->informativeLabel()->text().contains(QStringLiteral("your list of 2 KAVRI Drives")));
  EXPECT_TRUE(window->informativeLabel()->text().contains(QString::fromStdString(settings.damagedCopy()->string())));
  EXPECT_TRUE(window->informativeLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(window->isModal()) << "the start-up goes on behind it";
  EXPECT_FALSE(test::screenshot(window, "settings-restored").isNull());
  ASSERT_EQ(window->buttons().size(), 1);
  window->buttons()[0]->click();
  EXPECT_TRUE(test::processUntil([&] { return window.isNull(); })) << "closed and gone";
}

}  // namespace
}  // namespace kavri
