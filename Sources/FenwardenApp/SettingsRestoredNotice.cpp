/*
 * Builds and shows the notice about a settings file that was damaged or missing at load.
 * showIfRestored() asks the store for its restoration, counts the entries in the stored drive list
 * and passes both to text(), which puts the sentences together without touching the store or the
 * screen.
 */
#include "FenwardenApp/SettingsRestoredNotice.hpp"

#include "FenwardenApp/AlertDialog.hpp"
#include "FenwardenApp/ConfirmDialog.hpp"
#include "RegistryKit/VaultRegistry.hpp"

namespace kavri::SettingsRestoredNotice {

namespace {

using Source = SettingsStore::Restoration::Source;

// text() calls this only for a count above zero, so "0 KAVRI Drives" is never written.
std::string driveList(std::size_t drives) {
  if (drives == 1) return "your list of 1 KAVRI Drive";
  return "your list of " + std::to_string(drives) + " KAVRI Drives";
}

}  // namespace

std::pair<std::string, std::string> text(const SettingsStore::Restoration& restored, std::size_t drives) {
  const std::string what = restored.damagedCopy ? "Your settings file was damaged." : "Your settings file was missing.";
  const std::string where =
      restored.damagedCopy ? " The damaged file is kept at " + restored.damagedCopy->string() + "." : std::string();
  const std::string addAgain = " If a drive is missing, add it again with Add existing KAVRI Drive.";
  // With a damaged copy and two drives, lastGoodCopy reads: damaged, restored "your list of 2
  // KAVRI Drives and your other settings", then the path. With no drives the list is left out of
  // the sentence.
  switch (restored.source) {
    case Source::lastGoodCopy:
      return {"KAVRI restored your settings",
              what + " KAVRI restored " + (drives > 0 ? driveList(drives) + " and " : std::string()) +
                  "your other settings from the last copy it had saved." + where};
    case Source::damagedFile:
      return {"KAVRI restored part of your settings",
              what + " KAVRI restored what could still be read of it" +
                  (drives > 0 ? ", with " + driveList(drives) : std::string()) + "." + addAgain + where};
    // Leaves the switch for the return below, which ignores the drive count.
    case Source::nothing:
      break;
  }
  return {"KAVRI couldn’t read your settings",
          what + " Nothing in it could be read, so KAVRI starts with its default settings. Add your drives again "
                 "with Add existing KAVRI Drive." +
              where};
}

AlertDialog* showIfRestored(const SettingsStore& settings) {
  const auto restored = settings.restoration();
  if (!restored) return nullptr;
  const auto list = settings.value(VaultRegistry::defaultsKey);
  // A missing value or one that is not an array counts as no drives.
  const auto* entries = list ? list->asArray() : nullptr;
  const auto [title, body] = text(*restored, entries ? entries->size() : 0);
  // The path is there to be copied into a file manager or a terminal.
  return ConfirmDialog::showPlainNotice(QString::fromStdString(title), QString::fromStdString(body));
}

}  // namespace kavri::SettingsRestoredNotice
