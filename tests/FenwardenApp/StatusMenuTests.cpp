// The status menu, rebuilt from current values: each row of the table is one
// situation and the whole menu it must show, written as lines
// ("-" a separator, "(x)" a disabled item, "[v]" a checked item, "^N" the
// key, "> " opens a submenu whose lines follow indented).
#include <QAction>
#include <QActionGroup>
#include <QMenu>

#include <gtest/gtest.h>

#include "FenwardenApp/StatusMenuController.hpp"
#include "FenwardenApp/StatusMenuModel.hpp"

namespace kavri {
namespace {

// The label fills the first two fields, so drives in one test need different labels to be told
// apart.
MenuDrive drive(std::string label, VaultState state, bool requirePIN = false, bool decoy = false) {
  return MenuDrive{label, label, std::move(state), requirePIN, decoy};
}

const MountPoint mount{"/media/u/Work", "/dev/loop7"};

// Turns a menu into the lines that the table compares, calling itself for each submenu with two
// more spaces of indent. The marks come in a fixed order, disabled, checked, submenu, so a greyed
// and checked item reads "(x) [v] Off". Expected lines have to use the same order.
void describe(const QMenu& menu, const std::string& indent, std::vector<std::string>& out) {
  for (const auto* a : menu.actions()) {
    if (a->isSeparator()) {
      out.push_back(indent + "-");
      continue;
    }
    std::string line = indent;
    if (!a->isEnabled()) line += "(x) ";
    if (a->isCheckable() && a->isChecked()) line += "[v] ";
    if (QMenu::menuInAction(a)) line += "> ";
    line += a->text().toStdString();
    // Drops the first five characters, the length of "Ctrl+", so "Ctrl+Q" is written as " ^Q".
    if (!a->shortcut().isEmpty()) line += " ^" + a->shortcut().toString().toStdString().substr(5);
    out.push_back(line);
    if (QMenu::menuInAction(a)) describe(*QMenu::menuInAction(a), indent + "  ", out);
  }
}

std::vector<std::string> rendered(const MenuInputs& in) {
  QMenu menu;
  // Goes through the real model and the real rendering into a QMenu that is never shown. The
  // handler is empty because nothing is triggered here.
  StatusMenuController::render(menu, buildStatusMenu(in), [](const MenuEntry&) {});
  std::vector<std::string> lines;
  describe(menu, "", lines);
  return lines;
}

const std::vector<std::string> settingsTail = {
    "-",
    "> Settings",
    "  > Auto-lock",
    "    Off",
    "    5 min",
    "    [v] 15 min",
    "    30 min",
    "  -",
    "  Open at login",
    "  [v] Unlock when a key is inserted",
    "  -",
    "  Automatically check for updates",
    "  Check for updates…",
    "  -",
    "  About KAVRI",
    "Quit KAVRI",
};

// Puts the rows' own lines before the tail. The tail brings its own leading separator, so a head
// normally ends without one.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail = settingsTail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Wraps the lines that differ between states in the ones that stay the same. The indent is that of
// the Manage line itself: "" for a single drive, two spaces inside a drive's submenu, where
// manage("  ", {"Add a key"}) starts with "  > Manage" and "    Add a key".
std::vector<std::string> manage(const std::string& indent, std::vector<std::string> middle) {
  std::vector<std::string> lines{indent + "> Manage"};
  for (auto& m : middle) lines.push_back(indent + "  " + m);
  for (const char* m : {"-", "KAVRI Key Support", "-", "Delete KAVRI Drive"}) lines.push_back(indent + "  " + m);
  return lines;
}

// Joins the parts into the single list that with() takes, since manage() returns a list of its
// own.
std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Row {
  const char* situation;
  MenuInputs in;
  std::vector<std::string> expected;
};

std::vector<Row> table() {
  std::vector<Row> rows;
  // Each row starts from fresh defaults, so a field set for one situation can't leak into the
  // next.
  auto in = [] { return MenuInputs{}; };
  {
    rows.push_back({"no drive", in(),
                    with({"(x) No KAVRI Drive", "-", "Create new KAVRI Drive", "Add existing KAVRI Drive"})});
  }
  {
    auto i = in();
    // The title takes the last part of the path and a text fixed by the cause. The full reason
    // goes into the disabled line of the submenu.
    i.unavailable = {{"/home/u/KAVRI/Old.kavri", "Both the KAVRI Drive metadata and its backup are corrupt.",
                      UnavailableCause::unreadable, {}}};
    rows.push_back({"no drive, a folder that could not be loaded", i,
                    with({"(x) No KAVRI Drive", "-", "> Old.kavri — Unavailable: its metadata can’t be read",
                          "  (x) Both the KAVRI Drive metadata and its backup are corrupt.", "  -",
                          "  Remove from list", "-", "Create new KAVRI Drive", "Add existing KAVRI Drive"})});
  }
  {
    auto i = in();
    i.drives = {drive("Work", VaultState::Locked{})};
    // The causes fill the title from different places. For refused, the last field completes "its
    // folder …"; for missing, the path is shown and the last field stays empty; for
    // diskNotConnected, the last field is the name of the disk.
    i.unavailable = {{"/home/u/Link.kavri", "Couldn’t load KAVRI Drive: its folder is a symbolic link.",
                      UnavailableCause::refused, "is a symbolic link"},
                     {"/home/u/Gone.kavri", "The KAVRI Drive’s folder can’t be found. It was at /home/u/Gone.kavri.",
                      UnavailableCause::missing, {}},
                     {"/media/u/Backup/Away.kavri", "The disk “Backup” that holds this KAVRI Drive isn’t connected.",
                      UnavailableCause::diskNotConnected, "Backup"}};
    // With a drive loaded, the Create and Add items are gone. In the row above, where the only
    // folder is unavailable, they stay.
    rows.push_back({"one drive and three that could not be loaded, each item saying why", i,
                    with(cat({{"(x) KAVRI — Locked", "-", "Unlock KAVRI Drive", "-"},
                              manage("", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"}),
                              {"-", "> Link.kavri — Unavailable: its folder is a symbolic link",
                               "  (x) Couldn’t load KAVRI Drive: its folder is a symbolic link.", "  -",
                               "  Remove from list", "> Gone.kavri — Unavailable: not found at /home/u/Gone.kavri",
                               "  (x) The KAVRI Drive’s folder can’t be found. It was at /home/u/Gone.kavri.", "  -",
                               "  Remove from list", "> Away.kavri — Unavailable: its disk “Backup” isn’t connected",
                               "  (x) The disk “Backup” that holds this KAVRI Drive isn’t connected.", "  -",
                               "  Remove from list"}}))});
  }
  {
    auto i = in();
    i.drives = {drive("Work", VaultState::Locked{})};
    rows.push_back({"one locked drive", i,
                    with(cat({{"(x) KAVRI — Locked", "-", "Unlock KAVRI Drive", "-"},
                              manage("", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"})}))});
  }
  {
    auto i = in();
    // Being unlocked replaces Unlock with Open and Lock. Under Manage, removing a key takes the
    // place of the recovery phrase and the repair.
    i.drives = {drive("Work", VaultState::Unlocked{mount})};
    rows.push_back({"one unlocked drive without a PIN", i,
                    with(cat({{"(x) KAVRI — Unlocked", "-", "Open KAVRI Drive", "Lock KAVRI Drive", "-"},
                              manage("", {"Add a key", "Remove a key"})}))});
  }
  {
    auto i = in();
    // The PIN alone makes the difference to the row above: it brings the decoy section into
    // Manage.
    i.drives = {drive("Work", VaultState::Unlocked{mount}, true)};
    rows.push_back({"one unlocked drive with a PIN, no decoy", i,
                    with(cat({{"(x) KAVRI — Unlocked", "-", "Open KAVRI Drive", "Lock KAVRI Drive", "-"},
                              manage("", {"Add a key", "Remove a key", "-", "Create decoy drive"})}))});
  }
  {
    auto i = in();
    // With a decoy already there, Create gives way to changing its password and removing it. The
    // drive is still mounted during the grace period, so Open and Lock remain.
    i.drives = {drive("Work", VaultState::GracePeriod{mount}, true, true)};
    rows.push_back(
        {"one drive in its grace period with a decoy", i,
         with(cat({{"(x) KAVRI — Key removed — locking soon…", "-", "Open KAVRI Drive", "Lock KAVRI Drive", "-"},
                   manage("", {"Add a key", "Remove a key", "-", "Change decoy password", "Remove decoy drive"})}))});
  }
  {
    auto i = in();
    // The drive still carries its mount and has a PIN, yet opening it, removing a key and the
    // decoy section are all left out. Only a new attempt to lock and "Add a key" remain.
    i.drives = {drive("Work", VaultState::LockPending{mount}, true)};
    rows.push_back({"one drive whose lock is stuck", i,
                    with(cat({{"(x) KAVRI — Disk in use — still trying to lock…", "-", "Try locking again", "-"},
                              manage("", {"Add a key"})}))});
  }
  // A single drive in one of these states offers no command and no Manage. The separator after the
  // status line meets the one that starts the tail, so two in a row are expected: describe() reads
  // the list of actions, which holds both.
  for (auto [state, text] : std::vector<std::pair<VaultState, const char*>>{
           {VaultState::AwaitingTouch{}, "Touch your key"},
           {VaultState::Mounting{}, "Mounting…"},
           {VaultState::MountingThenLock{}, "Locking…"},
           {VaultState::ForceDetaching{}, "Locking…"}}) {
    auto i = in();
    i.drives = {drive("Work", state)};
    rows.push_back({"one drive at work", i, with({std::string("(x) KAVRI — ") + text, "-"})});
  }
  {
    auto i = in();
    i.drives = {drive("Work", VaultState::Locked{}, true)};
    // An open decoy makes the single drive's status line read Unlocked and offers Open and Lock,
    // while Manage keeps the items of the locked state the drive is really in.
    i.decoyMounted = true;
    rows.push_back({"decoy drive open", i,
                    with(cat({{"(x) KAVRI — Unlocked", "-", "Open KAVRI Drive", "Lock KAVRI Drive", "-"},
                              manage("", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"})}))});
  }
  {
    auto i = in();
    // With more than one drive there is no common status line, and each title carries its own
    // state. A mounting drive shows "Working…" and still has Manage with "Add a key", unlike the
    // single drive at work above.
    i.drives = {drive("Work", VaultState::Unlocked{mount}), drive("Home", VaultState::Mounting{}),
                drive("Old", VaultState::Locked{})};
    rows.push_back({"several drives", i,
                    with(cat({{"> Work — Unlocked", "  Open KAVRI Drive", "  Lock KAVRI Drive", "  -"},
                              manage("  ", {"Add a key", "Remove a key"}),
                              {"> Home — Mounting…", "  (x) Working…", "  -"},
                              manage("  ", {"Add a key"}),
                              {"> Old — Locked", "  Unlock KAVRI Drive", "  -"},
                              manage("  ", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"})}))});
  }
  {
    auto i = in();
    i.drives = {drive("Work", VaultState::Locked{}, true), drive("Home", VaultState::Locked{})};
    // The decoy's Open and Lock stand at the top, outside the submenus. Work still reads Locked
    // here, whereas a single drive's status line turns to Unlocked.
    i.decoyMounted = true;
    rows.push_back({"several drives, decoy drive open", i,
                    with(cat({{"Open KAVRI Drive", "Lock KAVRI Drive", "-", "> Work — Locked", "  Unlock KAVRI Drive",
                               "  -"},
                              manage("  ", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"}),
                              {"> Home — Locked", "  Unlock KAVRI Drive", "  -"},
                              manage("  ", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"})}))});
  }
  {
    auto i = in();
    // The update item comes right after the status line, before the separator, and names the
    // version.
    i.updatePhase = UpdatePhase::available;
    i.latestVersion = "1.4.2";
    rows.push_back({"no drive, update available", i,
                    with({"(x) No KAVRI Drive", "Download update 1.4.2", "-", "Create new KAVRI Drive",
                          "Add existing KAVRI Drive"})});
  }
  {
    auto i = in();
    i.drives = {drive("Work", VaultState::Locked{})};
    // Progress is shown in a disabled item that uses the percentage and leaves out the version.
    i.updatePhase = UpdatePhase::downloading;
    i.latestVersion = "1.4.2";
    i.percent = 42;
    rows.push_back({"one drive, update downloading", i,
                    with(cat({{"(x) KAVRI — Locked", "(x) Downloading update… 42%", "-", "Unlock KAVRI Drive", "-"},
                              manage("", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"})}))});
  }
  {
    auto i = in();
    i.drives = {drive("A", VaultState::Locked{}), drive("B", VaultState::Locked{})};
    // Without a common status line, the update item becomes the first line of the menu.
    i.updatePhase = UpdatePhase::ready;
    i.latestVersion = "2.0.0";
    rows.push_back({"several drives, update ready", i,
                    with(cat({{"Show downloaded update 2.0.0", "-", "> A — Locked", "  Unlock KAVRI Drive", "  -"},
                              manage("  ", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"}),
                              {"> B — Locked", "  Unlock KAVRI Drive", "  -"},
                              manage("  ", {"Add a key", "Unlock with recovery phrase", "Repair KAVRI Drive"})}))});
  }
  {
    auto i = in();
    // 10 minutes is not among the choices, so none is checked, rather than the nearest one. The
    // other three settings are the reverse of the defaults, so this row writes out its whole tail.
    i.idleLockMinutes = 10;
    i.openAtLogin = true;
    i.unlockOnInsert = false;
    i.autoCheckUpdates = true;
    rows.push_back({"settings off the list", i,
                    with({"(x) No KAVRI Drive", "-", "Create new KAVRI Drive", "Add existing KAVRI Drive"},
                         {"-", "> Settings", "  > Auto-lock", "    Off", "    5 min", "    15 min", "    30 min", "  -",
                          "  [v] Open at login", "  Unlock when a key is inserted", "  -",
                          "  [v] Automatically check for updates", "  Check for updates…", "  -", "  About KAVRI",
                          "Quit KAVRI"})});
  }
  {
    auto i = in();
    i.idleLockMinutes = 0;
    auto tail = settingsTail;
    tail[3] = "    [v] Off";
    tail[5] = "    15 min";
    rows.push_back({"auto-lock off", i,
                    with({"(x) No KAVRI Drive", "-", "Create new KAVRI Drive", "Add existing KAVRI Drive"},
                         tail)});
  }
  {
    // A build without an update source offers no update items.
    auto i = in();
    i.updatesSetUp = false;
    auto tail = settingsTail;
    tail.erase(tail.begin() + 10, tail.begin() + 13);
    rows.push_back({"no update source", i,
                    with({"(x) No KAVRI Drive", "-", "Create new KAVRI Drive", "Add existing KAVRI Drive"},
                         tail)});
  }
  {
    // Nothing measures idle time here: the choices are greyed and what
    // holds, Off, is the one checked, whatever was chosen.
    auto i = in();
    i.idleMeasured = false;
    auto tail = settingsTail;
    // Takes out the four choices at 3 to 6 and puts six lines in their place: the reason, a
    // separator and the greyed choices. The minutes keep their default of 15, yet Off is the one
    // checked.
    tail.erase(tail.begin() + 3, tail.begin() + 7);
    tail.insert(tail.begin() + 3, {"    (x) Idle time can’t be measured on this desktop", "    -", "    (x) [v] Off",
                                   "    (x) 5 min", "    (x) 15 min", "    (x) 30 min"});
    rows.push_back({"idle time not measured", i,
                    with({"(x) No KAVRI Drive", "-", "Create new KAVRI Drive", "Add existing KAVRI Drive"},
                         tail)});
  }
  return rows;
}

TEST(StatusMenu, ShowsEachSituationAsItsTableRowSays) {
  for (const auto& row : table()) EXPECT_EQ(rendered(row.in), row.expected) << row.situation;
}

// An entry carries the position of its drive in the inputs, counted from 0, and not a label.
// Whoever performs it must therefore use the same inputs the menu was built from.
TEST(StatusMenu, DriveCommandsNameTheirDrive) {
  MenuInputs in;
  in.drives = {drive("A", VaultState::Locked{}), drive("B", VaultState::Unlocked{mount})};
  const auto menu = buildStatusMenu(in);
  EXPECT_EQ(menu[1].children[0].command, MenuCommand::openDrive);
  EXPECT_EQ(menu[0].children[0].command, MenuCommand::unlockDrive);
  EXPECT_EQ(menu[0].children[0].drive, 0u);
  EXPECT_EQ(menu[1].children[1].command, MenuCommand::lockDrive);
  EXPECT_EQ(menu[1].children[1].drive, 1u);
  EXPECT_EQ(menu[1].icon, MenuIcon::lockOpen);
  EXPECT_EQ(menu[0].icon, MenuIcon::lockClosed);
}

TEST(StatusMenu, ALabelIsShownAsWrittenAndTheAutoLockChoicesExcludeEachOther) {
  MenuInputs in;
  // The second drive is needed: with just one, the menu shows a status line and no label, so there
  // would be no "R&D" to look at.
  in.drives = {drive("R&D", VaultState::Locked{}), drive("Home", VaultState::Locked{})};
  QMenu menu;
  StatusMenuController::render(menu, buildStatusMenu(in), [](const MenuEntry&) {});
  QMenu* first = QMenu::menuInAction(menu.actions()[0]);
  ASSERT_NE(first, nullptr);
  // Qt reads a single & in a menu text as the mark for an accelerator key and shows a doubled one
  // as a plain &.
  EXPECT_EQ(first->title(), QStringLiteral("R&&D — Locked")) << "an escaped &, no accelerator";
  QMenu* autoLock = nullptr;
  for (auto* a : menu.actions()) {
    // menuInAction gives null for an ordinary item, so that is tested before the submenu is used.
    // Auto-lock is the first entry under Settings.
    if (QMenu* settings = QMenu::menuInAction(a); settings && a->text() == "Settings") {
      autoLock = QMenu::menuInAction(settings->actions()[0]);
    }
  }
  ASSERT_NE(autoLock, nullptr);
  ASSERT_EQ(autoLock->actions().size(), 4);
  for (auto* choice : autoLock->actions()) {
    ASSERT_NE(choice->actionGroup(), nullptr) << choice->text().toStdString();
    EXPECT_TRUE(choice->actionGroup()->isExclusive());
    // Being exclusive is not enough: four groups of one choice each would also pass that check, so
    // all the choices must share one group.
    EXPECT_EQ(choice->actionGroup(), autoLock->actions()[0]->actionGroup());
  }
  // Covers the top level of the menu, where no item may have a key.
  for (auto* a : menu.actions()) EXPECT_TRUE(a->shortcut().isEmpty()) << a->text().toStdString();
}

TEST(StatusMenu, ChoosingAnItemFiresItsEntry) {
  MenuInputs in;
  in.drives = {drive("Work", VaultState::Locked{})};
  QMenu menu;
  std::vector<MenuCommand> fired;
  StatusMenuController::render(menu, buildStatusMenu(in), [&](const MenuEntry& e) { fired.push_back(e.command); });
  // trigger() works on a menu that was never shown. Unlock stands before Quit in the menu, which
  // gives the order expected below.
  for (auto* a : menu.actions()) {
    if (a->text() == "Unlock KAVRI Drive") a->trigger();
    if (a->text() == "Quit KAVRI") a->trigger();
  }
  EXPECT_EQ(fired, (std::vector<MenuCommand>{MenuCommand::unlockDrive, MenuCommand::quit}));
}

TEST(StatusIcon, IsOpenWhileAnyDriveCarriesAMount) {
  EXPECT_FALSE(drivesOpen({}, false));
  // The second argument is enough on its own: the icon opens although the only drive is locked.
  EXPECT_TRUE(drivesOpen({VaultState::Locked{}}, true));
  // One drive with a mount decides for the whole list, and a pending lock still counts as open.
  EXPECT_TRUE(drivesOpen({VaultState::Locked{}, VaultState::LockPending{mount}}, false));
  EXPECT_TRUE(drivesOpen({VaultState::GracePeriod{mount}}, false));
  // These two states carry no mount, so a drive being mounted or detached leaves the icon closed.
  EXPECT_FALSE(drivesOpen({VaultState::Mounting{}, VaultState::ForceDetaching{}}, false));
}

}  // namespace
}  // namespace kavri
