/*
 * Picks the sentence shown to the user for an error and sends technical details to the log. An
 * exception_ptr is rethrown to learn its type, a std::exception is tested for being a
 * FenwardenError, and a FenwardenError is mapped by its code, in some cases refined by the details
 * it carries. What has no sentence of its own ends as genericFailure.
 */
#include "FenwardenCore/UserFacingMessage.hpp"

#include "FenwardenCore/Loc.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/ToolContract.hpp"

#include <string_view>

namespace kavri::UserFacingMessage {

namespace {
// A tool's words may name the image or the mount point it failed on, and
// a path under the wrapper folder or a read-only mount point says more
// about a drive than the log may know; the log keeps the words only.
bool startsPath(const std::string& text, std::size_t i) {
  // A "~" counts only with a slash right after it, and the length is tested before that next
  // character is read.
  if (text[i] != '/' && !(text[i] == '~' && i + 1 < text.size() && text[i + 1] == '/')) return false;
  // The character before decides: the slash in "and/or" follows a letter and starts no path, while
  // the one in "'/mnt/a'" follows a quote and does. The test for i == 0 must come first, as there
  // is no character before it.
  return i == 0 || std::string_view(" \t\n'\"(=:`[").find(text[i - 1]) != std::string_view::npos;
}
}  // namespace

// Copies the text and puts a placeholder where startsPath finds a path. In "open '/mnt/a': busy"
// only /mnt/a is replaced; the quotes and the words stay.
std::string withoutPaths(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!startsPath(text, i)) {
      out += text[i++];
      continue;
    }
    // The loop below takes at least one character, since neither "/" nor "~" is in its stop set,
    // so the outer loop moves on. The stop character itself is left for the next round: "/a:/b"
    // gives two placeholders with the colon between them.
    out += "<path>";
    while (i < text.size() && std::string_view(" \t\n'\")`]:,").find(text[i]) == std::string_view::npos) ++i;
  }
  return out;
}

std::string text(const FenwardenError& error) {
  using C = FenwardenError::Code;
  // There is no default case, so a compiler can warn about a code without a sentence; such a code
  // would reach the return at the end.
  switch (error.code()) {
    case C::noAuthenticatorPresent: return "No key found. Please insert your key and try again.";
    case C::credentialNotOnThisKey:
      return "This key isn\u2019t registered to this KAVRI Drive. Use a registered key, or unlock with your recovery phrase.";
    case C::touchTimeout: return "Your key wasn\u2019t confirmed. Try again and touch your key when it blinks.";
    case C::cancelled: return "Cancelled.";
    case C::pinRequired: return "KAVRI Drive requires your PIN to unlock.";
    case C::pinNotSetOnKey: return "This key doesn\u2019t have a PIN yet. Set one on your key, then try again.";
    case C::pinInvalid: return Loc::t("Wrong PIN. %d attempt(s) left.", {std::int64_t{error.retriesLeft()}});
    case C::pinAuthBlocked:
      return "Too many wrong PINs in a row. Unplug your key, plug it back in, then try again.";
    case C::pinBlocked:
      return "The PIN on this KAVRI Key is locked.\n\nTo access this KAVRI Drive, use your backup key or recovery "
             "phrase. You can also reset this KAVRI Key and register it again later.";
    case C::pinPolicyViolation:
      return "Your KAVRI Key doesn\u2019t accept this PIN. Choose a different PIN.";
    case C::unwrapFailed:
      return "Couldn\u2019t unlock your KAVRI Drive with this key. The metadata may be corrupt, or the key misbehaved.";
    case C::headerCorrupt:
      // recoverable() tells whether the backup could stand in for the damaged metadata.
      return error.recoverable()
                 ? "The KAVRI Drive metadata was corrupt, so the backup (.bak) was used. Please refresh your KAVRI Drive soon."
                 : "Both the KAVRI Drive metadata and its backup are corrupt.";
    case C::volumeBusy: {
      const auto& list = error.openFiles();
      // No list and an empty list both get the sentence that names no files.
      if (!list || list->empty()) return "The disk is in use and can\u2019t be ejected. Please close any apps using it.";
      std::string joined;
      // The separator goes before each name but the first: two names give "a.txt, b.txt".
      for (std::size_t i = 0; i < list->size(); ++i) joined += (i ? ", " : "") + (*list)[i];
      return Loc::t("The disk is in use and can\u2019t be ejected. In use by: %@.", {joined});
    }
    case C::hdiutilFailure:
      // Logged before a sentence is chosen, so the exit code and the tool's words are kept
      // whichever return is taken. The exit code is tested first, then the words, and the general
      // sentence is left for the rest.
      Log::process(Loc::t("[KAVRI] operation failed (code %d): %@", {std::int64_t{error.exitCode()}, withoutPaths(error.stderrText())}));
      // The installed helper is root:kavri 0750.
      if (error.exitCode() == ToolContract::status::notPermitted) return notInGroupKavri;
      // fusermount3 refused the disk-image helper's mount: the one system
      // setting the drives need that the package may not make itself.
      if (error.stderrText().find(ToolContract::words::fuseSettingMissing) != std::string::npos) return fuseSettingMissing;
      return genericFailure;
    case C::syncFailed:
      Log::process(Loc::t("[KAVRI] the drive's last changes could not be written: %@", {error.stderrText()}));
      // Must be asked before ejected(): here the changes are still waiting and can be kept, while
      // both sentences below tell the user that they are lost. Those two differ in whether the
      // drive is already locked or still open.
      if (error.waitingForSpace())
        return "The disk that holds your KAVRI Drive is full, so its latest changes are waiting to be written and it "
               "stays unlocked. Free up space on that disk right away, then lock it again to keep them.";
      return error.ejected()
                 ? "Your KAVRI Drive was locked, but the changes made since your last save couldn\u2019t be written "
                   "and are lost."
                 : "Your KAVRI Drive couldn\u2019t write its latest changes, so they are lost; it stays unlocked for "
                   "now. Copy any files you still have open on it to another place first, then lock it again.";
    case C::unsupportedHeaderVersion:
      // The number shown is the version the error carries, not the one this app supports.
      return Loc::t("This KAVRI Drive\u2019s format version (%d) is newer than this app. Please update the app first.",
                    {std::int64_t{error.version()}});
    case C::wouldLeaveTooFewUnlockers:
      return "Can\u2019t remove this key: every KAVRI Drive must keep at least two ways to unlock (including the "
             "recovery phrase).";
    case C::invalidRecoveryPhrase:
      return "That recovery phrase isn\u2019t valid. Check the spelling and order of the 24 words.";
    case C::backupVaultMismatch:
      return "This recovery backup belongs to a different KAVRI Drive, so it wasn\u2019t restored. Use the backup that "
             "matches this KAVRI Drive.";
    case C::noLoopDevice:
      return "No loop device is free for this KAVRI Drive: the system\u2019s loop devices are all in use. Eject a "
             "disk image you no longer need, then try again.";
    case C::fileSystemDamaged:
      return "This KAVRI Drive\u2019s file system is damaged. Choose Repair KAVRI Drive to repair it.";
    case C::diskServiceStopped:
      return "The disk service stopped before it finished, so your KAVRI Drive wasn\u2019t opened. Nothing was left "
             "attached. Please try again.";
    case C::diskServiceMissing:
      return "The system\u2019s disk service (udisksd) or the device manager it needs (systemd-udevd) isn\u2019t "
             "running. Start it, or restart your computer, then try again.";
  }
  // Keeps the function returning a sentence even for a code that no case handles.
  return genericFailure;
}

std::string folderMissing(const std::string& folder) {
  return Loc::t("The KAVRI Drive\u2019s folder can\u2019t be found. It was at %@.", {folder});
}

// The disk fills the first placeholder and the folder the second, the reverse of the parameter
// order.
std::string diskNotConnected(const std::string& folder, const std::string& disk) {
  return Loc::t("The disk \u201c%@\u201d that holds this KAVRI Drive isn\u2019t connected. Connect it, then start KAVRI "
                "again. The drive is at %@.",
                {disk, folder});
}

// Overloads are chosen by static type, so a FenwardenError caught as a std::exception arrives
// here. The cast finds it and hands it to the overload for its code; for other exceptions what()
// goes to the log without its paths, and the user gets the general sentence.
std::string text(const std::exception& error) {
  if (const auto* f = dynamic_cast<const FenwardenError*>(&error)) return text(*f);
  Log::process(Loc::t("[KAVRI] unexpected error: %@", {withoutPaths(error.what())}));
  return genericFailure;
}

std::string text(std::exception_ptr error) {
  try {
    // Rethrowing a null pointer is undefined, so an empty one skips the throw and gives the
    // general sentence, with nothing logged.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return text(e);
  } catch (...) {
    // Something thrown that is no std::exception has no what() to log.
    Log::process("[KAVRI] unexpected error: unknown");
  }
  return genericFailure;
}

}  // namespace kavri::UserFacingMessage
