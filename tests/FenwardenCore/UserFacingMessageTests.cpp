/*
 * Turns errors into the texts a user sees and checks both those texts and what reaches the log on
 * the way. Errors pass through one function, which picks the text by kind and payload; tool
 * failures, failed write-backs and foreign exceptions also leave a log line with paths masked.
 * Tests that look at the log first put a capturing sink in place, which lasts until the end of its
 * scope. The last two tests cover the equality that such comparisons rest on and the filling of
 * placeholders.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/Loc.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "FenwardenCore/UserFacingMessage.hpp"

using kavri::FenwardenError;
namespace UFM = kavri::UserFacingMessage;

namespace {
// Collects log lines for as long as it lives. The sink is a single shared setting, so two of these
// must not be alive at once: the later one would take all lines, and its end would remove the
// sink.
struct CapturedLog {
  std::vector<std::string> lines;
  CapturedLog() {
    // The sink keeps a pointer to this object, so the object must stay where it is. Each line is
    // copied into a string of its own, and the first argument is dropped.
    kavri::Log::setSinkForTesting([this](std::string_view, std::string_view l) { lines.emplace_back(l); });
  }
  // Without this, a later log call would write into a destroyed vector.
  ~CapturedLog() { kavri::Log::setSinkForTesting({}); }
};
}  // namespace

TEST(UserFacingMessage, PayloadsAreFilledInPlainDecimal) {
  EXPECT_EQ(UFM::text(FenwardenError::pinInvalid(3)), "Wrong PIN. 3 attempt(s) left.");
  EXPECT_EQ(UFM::text(FenwardenError::pinInvalid(-1)), "Wrong PIN. -1 attempt(s) left.");
  EXPECT_EQ(UFM::text(FenwardenError::unsupportedHeaderVersion(12)),
            "This KAVRI Drive\u2019s format version (12) is newer than this app. Please update the app first.");
}

TEST(UserFacingMessage, AKeysPINRuleRefusalAsksForAnotherPIN) {
  EXPECT_EQ(UFM::text(FenwardenError::pinPolicyViolation()),
            "Your KAVRI Key doesn\u2019t accept this PIN. Choose a different PIN.");
}

TEST(UserFacingMessage, VolumeBusyListsHoldersInOrder) {
  const std::string none = "The disk is in use and can\u2019t be ejected. Please close any apps using it.";
  EXPECT_EQ(UFM::text(FenwardenError::volumeBusy()), none);
  // No list and an empty list read the same to the user, although the two errors compare as
  // unequal.
  EXPECT_EQ(UFM::text(FenwardenError::volumeBusy(std::vector<std::string>{})), none);
  EXPECT_EQ(UFM::text(FenwardenError::volumeBusy(std::vector<std::string>{"Preview", "bash"})),
            "The disk is in use and can\u2019t be ejected. In use by: Preview, bash.");
}

TEST(UserFacingMessage, PinBlockedHoldsExactlyOneParagraphBreak) {
  const auto t = UFM::text(FenwardenError::pinBlocked());
  // If the break were missing, pos would be npos and substr would give the whole text, so the next
  // check would compare all of it.
  const auto pos = t.find("\n\n");
  ASSERT_EQ(t.substr(0, pos), "The PIN on this KAVRI Key is locked.");
  // The two line feeds of the one break are all there are.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);
}

TEST(UserFacingMessage, ToolFailureLogsEachTimeAndShowsTheGenericText) {
  CapturedLog log;
  const auto e = FenwardenError::hdiutilFailure(35, "hdiutil: attach failed");
  EXPECT_EQ(UFM::text(e), "Something went wrong. Please try again.");
  // Called through the base class, the error must still be recognised as a tool failure. This is a
  // second call, hence the second log line.
  EXPECT_EQ(UFM::text(static_cast<const std::exception&>(e)), UFM::genericFailure);
  // An ASSERT, so the test ends here and does not index an empty vector.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "[KAVRI] operation failed (code 35): hdiutil: attach failed");
}

TEST(UserFacingMessage, AMountRefusedForTheFuseSettingNamesTheLineToAdd) {
  CapturedLog log;
  // The tool's words decide here: the mention of user_allow_other replaces the generic text with
  // one that holds the command to run.
  const auto e = FenwardenError::hdiutilFailure(
      1, "hdiutil: attach failed - cannot mount the image file system at /run/user/1000/kavri/x/server: fusermount3: "
         "option allow_root only allowed if 'user_allow_other' is set in /etc/fuse.conf");
  const auto shown = UFM::text(e);
  EXPECT_EQ(shown, UFM::fuseSettingMissing);
  EXPECT_NE(shown.find("echo user_allow_other | sudo tee -a /etc/fuse.conf"), std::string::npos);
  ASSERT_EQ(log.lines.size(), 1u);
}

// Told by the tool's status alone: the same words under another status (a
// path that quotes them, say) are no refusal.
TEST(UserFacingMessage, AHelperOnlyGroupMembersMayRunSaysHowToJoin) {
  namespace status = kavri::ToolContract::status;
  CapturedLog log;
  const std::string refused =
      "hdiutil: attach failed - only members of group kavri may run the disk-image helper "
      "/usr/libexec/kavri/kavri-diskimage-helper: an administrator adds you with: sudo adduser ann kavri";
  // The status alone selects this text. The next line gives the same status without a word about a
  // group and expects the same; the last one gives the full words under another status and gets
  // the generic text.
  EXPECT_EQ(UFM::text(FenwardenError::hdiutilFailure(status::notPermitted, refused)), UFM::notInGroupKavri);
  EXPECT_EQ(UFM::text(FenwardenError::hdiutilFailure(status::notPermitted, "hdiutil: attach failed")), UFM::notInGroupKavri);
  EXPECT_EQ(UFM::text(FenwardenError::hdiutilFailure(status::failure, refused)), UFM::genericFailure);
}

TEST(UserFacingMessage, AFailedWriteBackSaysWhetherTheDriveStaysOpenAndLogsTheToolsWords) {
  CapturedLog log;
  // The first argument says whether the drive was ejected: false reads as still unlocked, true as
  // locked. The tool's own words go to the log and not to the user.
  EXPECT_EQ(UFM::text(FenwardenError::syncFailed(false, "hdiutil: detach failed - (Input/output error)")),
            "Your KAVRI Drive couldn\u2019t write its latest changes, so they are lost; it stays unlocked for now. "
            "Copy any files you still have open on it to another place first, then lock it again.");
  EXPECT_EQ(UFM::text(FenwardenError::syncFailed(true, "hdiutil: ejected, but (No space left on device)")),
            "Your KAVRI Drive was locked, but the changes made since your last save couldn\u2019t be written and are "
            "lost.");
  // Only changes that still wait for space are kept by freeing some.
  EXPECT_EQ(UFM::text(FenwardenError::syncFailed(false, "hdiutil: detach failed - the disk ... is full", true)),
            "The disk that holds your KAVRI Drive is full, so its latest changes are waiting to be written and it "
            "stays unlocked. Free up space on that disk right away, then lock it again to keep them.");
  // One line for each of the three calls, including the one for the full disk.
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "[KAVRI] the drive's last changes could not be written: hdiutil: detach failed - (Input/output error)");
  EXPECT_NE(FenwardenError::syncFailed(true, "a"), FenwardenError::syncFailed(false, "a"));
  // A plain tool failure never claims an ejected drive, whatever its code.
  EXPECT_FALSE(FenwardenError::hdiutilFailure(74, "a").ejected());
}

TEST(UserFacingMessage, ForeignErrorsAreLoggedOnceAndGeneric_OwnErrorsLogNothing) {
  CapturedLog log;
  EXPECT_EQ(UFM::text(std::runtime_error("disk on fire")), UFM::genericFailure);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "[KAVRI] unexpected error: disk on fire");
  EXPECT_EQ(UFM::text(static_cast<const std::exception&>(FenwardenError::cancelled())), "Cancelled.");
  // Still the one line from before: a cancelled operation is shown but not logged.
  EXPECT_EQ(log.lines.size(), 1u);
}

// A tool's words name the image or mount point it failed on; a wrapper
// image's path, or a mount point, would tell one drive from another.
TEST(UserFacingMessage, LogLinesKeepTheToolsWordsButNoPath) {
  // What a tool said and what may be logged of it. A path starts at "/" or "~/" and ends before
  // the quote, bracket, comma or colon that follows, which stays. In "1/2" the slash stands inside
  // a word, so nothing is masked.
  const struct {
    const char* said;
    const char* logged;
  } cases[] = {
      {"hdiutil: attach failed", "hdiutil: attach failed"},
      {"/home/u/.cache/Kavri/.qm-mnt/0A1B.sparsebundle: No such file", "<path>: No such file"},
      {"cannot mount '/media/u/KAVRI' read-only", "cannot mount '<path>' read-only"},
      {"open(~/x/y) failed, then /dev/loop3, again", "open(<path>) failed, then <path>, again"},
      {"ratio 1/2 kept", "ratio 1/2 kept"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of two covers just the two calls below: one as a
    // tool failure, one as a foreign exception, both masked alike.
    CapturedLog log;
    UFM::text(FenwardenError::hdiutilFailure(1, c.said));
    UFM::text(std::runtime_error(c.said));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], std::string("[KAVRI] operation failed (code 1): ") + c.logged) << c.said;
    EXPECT_EQ(log.lines[1], std::string("[KAVRI] unexpected error: ") + c.logged) << c.said;
  }
}

TEST(FenwardenError, EqualityComparesCaseAndPayload) {
  EXPECT_NE(FenwardenError::headerCorrupt(true), FenwardenError::headerCorrupt(false));
  // A missing list of holders is not the same payload as an empty one.
  EXPECT_NE(FenwardenError::volumeBusy(), FenwardenError::volumeBusy(std::vector<std::string>{}));
  EXPECT_EQ(FenwardenError::volumeBusy(std::vector<std::string>{"a"}),
            FenwardenError::volumeBusy(std::vector<std::string>{"a"}));
  EXPECT_NE(FenwardenError::hdiutilFailure(1, "a"), FenwardenError::hdiutilFailure(1, "b"));
  EXPECT_NE(FenwardenError::pinInvalid(2), FenwardenError::pinInvalid(3));
  EXPECT_NE(FenwardenError::cancelled(), FenwardenError::touchTimeout());
}

TEST(Loc, FillsTextAndIntegerPlaceholders) {
  // "%@" takes text, "%d" an integer, and "%%" becomes a single percent sign. Without arguments,
  // the next line shows, a "%d" stays as it is.
  EXPECT_EQ(kavri::Loc::t("%@ has %d%%", {std::string("drive"), std::int64_t{5}}), "drive has 5%");
  EXPECT_EQ(kavri::Loc::t("no args %d"), "no args %d");
}
