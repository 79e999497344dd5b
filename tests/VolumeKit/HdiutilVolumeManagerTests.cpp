#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "TestSupport.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/DiskTools.hpp"
#include "VolumeKit/ForcedEjectMarker.hpp"
#include "VolumeKit/ContainerLimit.hpp"
#include "VolumeKit/HdiutilVolumeManager.hpp"
#include "VolumeKit/ServiceWaitVolumes.hpp"
#include "FenwardenCore/ServiceWaitLines.hpp"
#include "VolumeKit/WriteTroubleListing.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "ChildProcess.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::plistDoc;

std::string entity(const std::string& dev, const std::string& mountPoint = "", const std::string& hint = "") {
  std::string xml = "<dict>";
  if (!dev.empty()) xml += "<key>dev-entry</key><string>" + dev + "</string>";
  if (!hint.empty()) xml += "<key>content-hint</key><string>" + hint + "</string>";
  if (!mountPoint.empty()) xml += "<key>mount-point</key><string>" + mountPoint + "</string>";
  return xml + "</dict>";
}

std::string attachOutput(const std::vector<std::string>& entities) {
  std::string xml = "<dict><key>system-entities</key><array>";
  for (const auto& e : entities) xml += e;
  return plistDoc(xml + "</array></dict>");
}

std::string infoOutput(const std::vector<std::pair<std::string, std::vector<std::string>>>& images) {
  std::string xml = "<dict><key>images</key><array>";
  for (const auto& [path, entities] : images) {
    xml += "<dict><key>image-path</key><string>" + path + "</string><key>system-entities</key><array>";
    for (const auto& e : entities) xml += e;
    xml += "</array></dict>";
  }
  return plistDoc(xml + "</array></dict>");
}


class HdiutilVolumeManagerTest : public ::testing::Test {
 protected:
  // A detach that needed the fallback in an earlier test of this process
  // would send forced detaches straight to it.
  void SetUp() override { DetachFallback::stuck().mark(std::chrono::system_clock::now() - std::chrono::hours(1)); }

  test::IsolatedHome home;
  FakeTools tools;
  test::TempDir volume;  // stands in for a mounted volume's root
  HdiutilVolumeManager manager;
  const SecureBytes passphrase = SecureBytes::fromText("pass phrase 42");
};

// The passphrase is said to be random, so the image is not made to stretch it.
TEST_F(HdiutilVolumeManagerTest, CreatePassesSizeInMiBAndPassphraseOnlyOnStdin) {
  manager.create("/drives/x.kavri/container.sparsebundle", 256000, "KAVRI", passphrase);
  const auto calls = tools.calls("hdiutil");
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> expected{"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS",
                                          "-stdinpass", "-randompass", "-volname", "KAVRI", "-size",
                                          "256000m", "/drives/x.kavri/container.sparsebundle"};
  EXPECT_EQ(calls[0].args, expected);
  EXPECT_EQ(calls[0].stdinBytes, "pass phrase 42");
  EXPECT_EQ(tools.environment("hdiutil", 1).find("pass phrase"), std::string::npos);
}

// Fault: the disk-image tool's command line, which every local user reads in
// /proc, named the image and "-readonly": a decoy's wrapper, served
// read-write, told itself apart from the read-only placeholder.
TEST_F(HdiutilVolumeManagerTest, NoCommandLineNamesAnImageOrHowItIsAttached) {
  const std::string mount = volume.path().string();
  tools.respondTo("hdiutil", "attach",
                  attachOutput({entity("/dev/loop3", "", "GUID_partition_scheme"),
                                entity("/dev/loop3p1", mount, "EF57347C-0000-11AA-AA11-00306543ECAC")}));
  manager.create("/home/u/.cache/Kavri/.qm-mnt/A.sparsebundle", 64, "KAVRI", passphrase);
  manager.attach("/home/u/.cache/Kavri/.qm-mnt/A.sparsebundle", std::nullopt, passphrase, true);
  manager.attach("/home/u/.cache/Kavri/.qm-mnt/B.sparsebundle", fs::path(mount), passphrase, false);
  try {
    // Its limit is not what is asked about here, only its command lines.
    ContainerLimit::enforce("/home/u/.cache/Kavri/.qm-mnt/B.sparsebundle", passphrase, 1 << 30);
  } catch (...) {
  }
  const auto calls = tools.calls("hdiutil");
  ASSERT_GE(calls.size(), 4u);
  for (const auto& call : calls) {
    if (call.args.empty() || call.args[0] == "info") continue;
    SCOPED_TRACE(call.args[0] + (call.args.size() > 1 ? " " + call.args.back() : std::string()));
    EXPECT_TRUE(call.argumentsOnInput) << "its command line is only the flag";
    if (call.args[0] != "detach") {
      EXPECT_EQ(call.stdinBytes, "pass phrase 42") << "the passphrase follows the arguments";
    }
  }
}

TEST_F(HdiutilVolumeManagerTest, AttachArgumentsInOrder) {
  DiskTools::AttachOptions readOnlyAt;
  readOnlyAt.mountpoint = fs::path("/mnt/x");
  readOnlyAt.readOnly = true;
  EXPECT_EQ(DiskTools::attachArguments("/b.sparsebundle", readOnlyAt),
            (std::vector<std::string>{"attach", "-stdinpass", "-plist", "-noautoopen", "-readonly", "-mountpoint",
                                      "/mnt/x", "/b.sparsebundle"}));
  EXPECT_EQ(DiskTools::attachArguments("/b.sparsebundle", {}),
            (std::vector<std::string>{"attach", "-stdinpass", "-plist", "-noautoopen", "/b.sparsebundle"}));
}

TEST_F(HdiutilVolumeManagerTest, AttachAnswersTheVolumeAndHardensIt) {
  const std::string mount = volume.path().string();
  tools.respond("hdiutil", attachOutput({entity("/dev/loop3", "", "GUID_partition_scheme"),
                                         entity("/dev/loop3p1", mount, "EF57347C-0000-11AA-AA11-00306543ECAC")}));
  const auto result = manager.attach("/b.sparsebundle", std::nullopt, passphrase, false);
  EXPECT_EQ(result, (MountPoint{mount, std::string("/dev/loop3p1")}));
  EXPECT_EQ(tools.calls("hdiutil").at(0).stdinBytes, "pass phrase 42");
  // No backup service here takes exclusions: no process is started for one.
  EXPECT_TRUE(tools.calls("tmutil").empty());
  EXPECT_TRUE(fs::exists(volume.path() / ".trackerignore"));
  EXPECT_FALSE(fs::exists(volume.path() / ".metadata_never_index"));
}

// Fault: a disk-service call that kept an unlock or a lock waiting said
// nothing until it ended, up to half a minute later. The tool's word comes
// out as it runs, reaches the drive whose operation waits, and stays out of
// the output its readers parse.
TEST_F(HdiutilVolumeManagerTest, TheToolsWordThatItWaitsOnTheDiskServiceReachesTheOperationOnly) {
  const std::string mount = volume.path().string();
  const std::string waits = ServiceWaitLines::format(28);
  tools.respondTo("hdiutil", "attach",
                  waits + attachOutput({entity("/dev/loop3", "", "GUID_partition_scheme"),
                                        entity("/dev/loop3p1", mount, "EF57347C-0000-11AA-AA11-00306543ECAC")}));
  tools.respondTo("hdiutil", "detach", ServiceWaitLines::format(25) + "\"/dev/loop3\" ejected.\n");
  std::vector<std::pair<bool, int>> told;
  ServiceWaitVolumes drive(std::shared_ptr<VolumeManager>(&manager, [](VolumeManager*) {}),
                           [&told](bool locking, int secondsLeft) { told.emplace_back(locking, secondsLeft); });
  const auto mounted = drive.attach("/b.sparsebundle", std::nullopt, passphrase, false);
  EXPECT_EQ(mounted, (MountPoint{mount, std::string("/dev/loop3p1")}));
  drive.detach(mounted, false);
  EXPECT_EQ(told, (std::vector<std::pair<bool, int>>{{false, 28}, {true, 25}}));
  // Another thread's runs, and runs outside a drive's operation, tell no one.
  told.clear();
  EXPECT_EQ(manager.attach("/b.sparsebundle", std::nullopt, passphrase, false).path, fs::path(mount));
  EXPECT_TRUE(told.empty());
  // The set-up an unlock makes while the placeholder leaves is the drive's
  // own run too.
  drive.attachUnmounted("/b.sparsebundle", passphrase, false);
  EXPECT_EQ(told, (std::vector<std::pair<bool, int>>{{false, 28}}));
  EXPECT_EQ(tools.calls("hdiutil").back().args,
            (std::vector<std::string>{"attach", "-stdinpass", "-plist", "-noautoopen", "-nomount", "/b.sparsebundle"}));
}

TEST_F(HdiutilVolumeManagerTest, AttachOutputShapes) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<fs::path> requested;
    std::optional<MountPoint> expected;  // absent: hdiutilFailure with status 0
  };
  const std::string mount = volume.path().string();
  const std::vector<Case> cases{
      {"mount point without any device", attachOutput({entity("", mount)}), std::nullopt, MountPoint{mount, std::nullopt}},
      {"last mount point, its own device", attachOutput({entity("/dev/loop1"), entity("/dev/loop1p1", "/elsewhere"),
                                                         entity("/dev/loop1p2", mount)}),
       std::nullopt, MountPoint{mount, std::string("/dev/loop1p2")}},
      {"volume without device keeps the first", attachOutput({entity("/dev/loop1"), entity("", mount)}), std::nullopt,
       MountPoint{mount, std::string("/dev/loop1")}},
      {"binary form", "", std::nullopt, MountPoint{mount, std::string("/dev/loop9")}},
      {"no mount point, one requested", attachOutput({entity("/dev/loop1")}), fs::path(mount),
       MountPoint{mount, std::nullopt}},
      {"not a property list, one requested", "garbage", fs::path(mount), MountPoint{mount, std::nullopt}},
      {"no mount point, none requested", attachOutput({entity("/dev/loop1")}), std::nullopt, std::nullopt},
      {"empty entity list", attachOutput({}), std::nullopt, std::nullopt},
      {"mount point of the wrong kind",
       plistDoc("<dict><key>system-entities</key><array><dict><key>mount-point</key><integer>5</integer></dict>"
                "</array></dict>"),
       std::nullopt, std::nullopt},
      {"entities not all dictionaries",
       plistDoc("<dict><key>system-entities</key><array>" + entity("/dev/loop1", mount) +
                "<string>x</string></array></dict>"),
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "binary form") {
      const auto bytes = test::binaryPlist(attachOutput({entity("/dev/loop9", mount)}));
      tools.respond("hdiutil", std::string(bytes.begin(), bytes.end()));
    } else {
      tools.respond("hdiutil", c.output);
    }
    if (c.expected) {
      EXPECT_EQ(manager.attach("/b.sparsebundle", c.requested, passphrase, false), *c.expected);
    } else {
      EXPECT_EQ(test::caught<FenwardenError>([&] { manager.attach("/b.sparsebundle", c.requested, passphrase, false); }),
                FenwardenError::hdiutilFailure(0, "Couldn\u2019t find the mount point in hdiutil output"));
    }
  }
}

TEST(HdiutilParsing, AnAttachThatHidesTheLatestChangesSaysSo) {
  const auto mounted = entity("/dev/loop3", "/media/u/KAVRI", "EF57347C-0000-11AA-AA11-00306543ECAC");
  const auto marked = plistDoc("<dict><key>system-entities</key><array>" + mounted +
                               "</array><key>latest-changes-hidden</key><true/></dict>");
  const auto plain = attachOutput({mounted});
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  EXPECT_EQ(HdiutilVolumeManager::parseAttachPlist(bytes(marked)),
            (MountPoint{"/media/u/KAVRI", std::string("/dev/loop3"), true}));
  EXPECT_EQ(HdiutilVolumeManager::parseAttachPlist(bytes(plain)),
            (MountPoint{"/media/u/KAVRI", std::string("/dev/loop3"), false}));
}

// The status alone names the kind: words that name another kind (quoted
// from the system, or a folder's name in a path) change nothing.
TEST_F(HdiutilVolumeManagerTest, ToolErrorsMapByTheirStatusWhateverTheirWords) {
  namespace status = ToolContract::status;
  struct Case {
    std::string stderrText;
    int status;
    FenwardenError expected;
  };
  const std::string inBusyFolder =
      "hdiutil: attach failed - cannot open /home/ana/Device busy/KAVRI.sparsebundle/Info.plist: No such file or "
      "directory";
  const std::vector<Case> cases{
      {"hdiutil: attach failed - Authentication error\n", status::authentication, FenwardenError::unwrapFailed()},
      {"hdiutil: attach failed", status::authentication, FenwardenError::unwrapFailed()},
      {"Authentication error; resource busy", 1, FenwardenError::hdiutilFailure(1, "Authentication error; resource busy")},
      {"detach: Resource busy", 16, FenwardenError::volumeBusy()},
      {"hdiutil: detach failed", status::busy, FenwardenError::volumeBusy()},
      {"the Device Busy", 1, FenwardenError::hdiutilFailure(1, "the Device Busy")},
      {inBusyFolder, status::notFound, FenwardenError::hdiutilFailure(status::notFound, inBusyFolder)},
      {"Busy elsewhere", 3, FenwardenError::hdiutilFailure(3, "Busy elsewhere")},
      {"No Such File", 2, FenwardenError::hdiutilFailure(2, "No Such File")},
      {"hdiutil: attach failed - no free loop device: Device or resource busy", 19, FenwardenError::noLoopDevice()},
      {"hdiutil: attach failed - the key token is damaged (Authentication error)", 65,
       FenwardenError::fileSystemDamaged()},
      {"hdiutil: Mount: the disk service stopped before it answered", 69, FenwardenError::diskServiceStopped()},
      {"hdiutil: LoopSetup: Device busy; the device manager (systemd-udevd) is not running", 70,
       FenwardenError::diskServiceMissing()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderrText);
    tools.respond("hdiutil", "", c.stderrText, c.status);
    EXPECT_EQ(test::caught<FenwardenError>([&] { manager.create("/b.sparsebundle", 10, "KAVRI", passphrase); }), c.expected);
    EXPECT_EQ(test::caught<FenwardenError>([&] { manager.attach("/b.sparsebundle", std::nullopt, passphrase, false); }), c.expected);
  }
  // Status 0 is success whatever standard error says.
  tools.respond("hdiutil", "", "authentication error", 0);
  EXPECT_NO_THROW(manager.create("/b.sparsebundle", 10, "KAVRI", passphrase));
}

TEST_F(HdiutilVolumeManagerTest, MissingToolIsALaunchError) {
  fs::remove(tools.path("hdiutil"));
  EXPECT_THROW(manager.attach("/b.sparsebundle", std::nullopt, passphrase, false), std::system_error);
  EXPECT_THROW(manager.isAttached("/b.sparsebundle"), std::system_error);
}

TEST_F(HdiutilVolumeManagerTest, IsAttachedMatchesThroughSymbolicLinks) {
  test::TempDir drives;
  fs::create_directories(drives.path() / "real/container.sparsebundle");
  fs::create_directory_symlink(drives.path() / "real", drives.path() / "link");
  const auto real = (drives.path() / "real/container.sparsebundle").string();
  tools.respond("hdiutil", infoOutput({{"/other.sparsebundle", {entity("/dev/loop0", "/run/media/x")}},
                                       {real, {entity("/dev/loop4"), entity("/dev/loop4p1", "/run/media/root/KAVRI")}}}));
  const auto found = manager.isAttached(drives.path() / "link/container.sparsebundle");
  EXPECT_EQ(found, (MountPoint{"/run/media/root/KAVRI", std::string("/dev/loop4")}));
  EXPECT_EQ(tools.calls("hdiutil").at(0).args, (std::vector<std::string>{"info", "-plist"}));
}

TEST_F(HdiutilVolumeManagerTest, IsAttachedAnswersAbsentForUnmountedOrUnlistedImages) {
  // Only the first image with the path counts.
  tools.respond("hdiutil", infoOutput({{"/a.sparsebundle", {entity("/dev/loop4", "", "GUID_partition_scheme")}},
                                       {"/a.sparsebundle", {entity("/dev/loop5", "/run/media/root/A")}}}));
  EXPECT_EQ(manager.isAttached("/a.sparsebundle"), std::nullopt);
  EXPECT_EQ(manager.isAttached("/b.sparsebundle"), std::nullopt);
  tools.respond("hdiutil", "no plist");
  EXPECT_EQ(manager.isAttached("/a.sparsebundle"), std::nullopt);
  tools.respond("hdiutil", "", "listing failed", 5);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.isAttached("/a.sparsebundle"); }), FenwardenError::hdiutilFailure(5, "listing failed"));
}

TEST_F(HdiutilVolumeManagerTest, DetachResetsThumbnailsOnlyAfterSuccess) {
  manager.detach(MountPoint{"/run/media/root/KAVRI", std::string("/dev/loop4p1")}, true);
  EXPECT_EQ(tools.calls("hdiutil").at(0).args, (std::vector<std::string>{"detach", "/dev/loop4p1", "-force"}));
  ASSERT_EQ(tools.calls("qlmanage").size(), 1u);
  EXPECT_EQ(tools.calls("qlmanage")[0].args, (std::vector<std::string>{"-r", "cache"}));

  tools.respond("hdiutil", "", "hdiutil: couldn't unmount: Resource Busy", 16);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.detach(MountPoint{"/run/media/root/KAVRI", std::nullopt}, false); }),
            FenwardenError::volumeBusy());
  EXPECT_EQ(tools.calls("hdiutil").at(1).args, (std::vector<std::string>{"detach", "/run/media/root/KAVRI"}));
  tools.respond("hdiutil", "", "no such image", 1);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.detach(MountPoint{"/m", std::string("/dev/loop4")}, false); }),
            FenwardenError::hdiutilFailure(1, "no such image"));
  EXPECT_EQ(tools.calls("qlmanage").size(), 1u);
}

TEST_F(HdiutilVolumeManagerTest, ADetachWhoseWriteBackFailedSaysSoWhateverItsWords) {
  const struct {
    bool force;
    const char* err;
  } cases[] = {
      {false, "hdiutil: detach failed - couldn't eject \"loop4\" - the drive's last changes could not be written "
              "(Input/output error); free space on the disk that holds the drive, then eject it again"},
      // A reason that happens to read "busy" is still no busy drive.
      {false, "hdiutil: detach failed - couldn't eject \"loop4\" - the drive's last changes could not be written "
              "(Device or resource busy)"},
      {true, "hdiutil: \"loop4\" ejected, but the drive's last changes could not be written (No space left on device)"},
  };
  for (const auto& c : cases) {
    tools.respond("hdiutil", "", c.err, 74);
    EXPECT_EQ(test::caught<FenwardenError>([&] { manager.detach(MountPoint{"/m", std::string("/dev/loop4")}, c.force); }),
              FenwardenError::syncFailed(c.force, c.err))
        << c.err;
  }
  EXPECT_TRUE(tools.calls("qlmanage").empty());
}

// Changes that still wait for space on the full disk are no loss yet; and
// the normal detach that follows the one told of lost changes ejects the
// drive, which the app must not take for still unlocked.
TEST_F(HdiutilVolumeManagerTest, ADetachSaysWhetherChangesStillWaitOrTheDriveIsGoneWithThemLost) {
  const std::string waiting = "hdiutil: detach failed - couldn't eject \"loop4\" - the disk that holds the drive is full";
  tools.respond("hdiutil", "", waiting, 75);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.detach(MountPoint{"/m", std::string("/dev/loop4")}, false); }),
            FenwardenError::syncFailed(false, waiting, true));

  const std::string gone = "hdiutil: \"loop4\" ejected, but the drive's last changes could not be written (the disk "
                           "that holds the drive ran out of space at 06:41:07: No space left on device)";
  tools.respondTo("hdiutil", "detach", "", gone, 74);
  tools.respondTo("hdiutil", "info", infoOutput({}));
  const auto error = test::caught<FenwardenError>([&] { manager.detach(MountPoint{"/m", std::string("/dev/loop4")}, false); });
  EXPECT_EQ(error, FenwardenError::syncFailed(true, gone));
  EXPECT_TRUE(error && error->ejected());
}

TEST_F(HdiutilVolumeManagerTest, AScratchVolumeDetachesWithoutAThumbnailReset) {
  manager.detachScratch(MountPoint{"/run/media/root/KAVRI", std::string("/dev/loop4p1")}, true);
  EXPECT_EQ(tools.calls("hdiutil").at(0).args, (std::vector<std::string>{"detach", "/dev/loop4p1", "-force"}));
  EXPECT_TRUE(tools.calls("qlmanage").empty());
  tools.respond("hdiutil", "", "hdiutil: couldn't unmount: Resource Busy", 16);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.detachScratch(MountPoint{"/m", std::nullopt}, false); }),
            FenwardenError::volumeBusy());
}

// Holders are found by the file system they hold (here a working folder on
// /dev/shm's tmpfs), not by what a tool sees through our mount's path; a
// folder that is no mount has none.
TEST_F(HdiutilVolumeManagerTest, HoldersAreFoundByTheFileSystemTheyHold) {
  const auto shm = MountInfo::read();
  if (std::none_of(shm.begin(), shm.end(), [](const MountInfo::Entry& e) { return e.mountPoint == "/dev/shm"; }))
    GTEST_SKIP() << "/dev/shm is no file system of its own here";
  test::HeldChild child([] { return ::chdir("/dev/shm") == 0; });
  ASSERT_TRUE(child.succeeded());
  const auto found = manager.holders(MountPoint{"/dev/shm", std::nullopt});
  const auto it = std::find_if(found.begin(), found.end(), [&](const VolumeHolder& h) { return h.pid == child.pid(); });
  ASSERT_NE(it, found.end());
  EXPECT_FALSE(it->command.empty());
  EXPECT_TRUE(tools.calls("lsof").empty());
  EXPECT_TRUE(manager.holders(MountPoint{"/nonexistent/drive", std::nullopt}).empty());
}

// A forced detach names as ended only the programs the tool says it ended,
// which it signalled itself: a holder of the drive that ends by itself while
// the tool runs (a short-lived program in the drive) was not closed by the
// lock, nor is one the tool left running.
TEST_F(HdiutilVolumeManagerTest, AForcedDetachNamesTheHoldersItEnded) {
  const auto shm = MountInfo::read();
  if (std::none_of(shm.begin(), shm.end(), [](const MountInfo::Entry& e) { return e.mountPoint == "/dev/shm"; }))
    GTEST_SKIP() << "/dev/shm is no file system of its own here";
  test::HeldChild endsByItself([] { return ::chdir("/dev/shm") == 0; });
  test::HeldChild stays([] { return ::chdir("/dev/shm") == 0; });
  ASSERT_TRUE(endsByItself.succeeded() && stays.succeeded());
  const pid_t closed = stays.pid() + 100000;  // a pid the tool signalled, gone since
  tools.respondTo("hdiutil", "detach",
                  "kavri-detach\tended\t" + std::to_string(closed) + "\teditor\n\"/dev/loop99\" ejected.\n");
  // The device names no mount, so the ladder's own unmount never touches
  // /dev/shm; the holder ends while the tool runs.
  const fs::path block = tools.blockFile("hdiutil", "detach");
  test::writeText(block, "");
  std::thread tool([&] {
    while (tools.calls("hdiutil").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Ended by something other than the lock (the other child holds the
    // pipe that would let it end on its own).
    ::kill(endsByItself.pid(), SIGKILL);
    endsByItself.release();
    fs::remove(block);
  });
  const auto report = manager.forceDetach(MountPoint{"/dev/shm", std::string("/dev/loop99")});
  tool.join();
  EXPECT_EQ(report.ended, (std::vector<VolumeHolder>{{closed, "editor"}}));
  EXPECT_FALSE(report.changesLost);
  EXPECT_EQ(tools.calls("hdiutil").at(0).args, (std::vector<std::string>{"detach", "/dev/loop99", "-force"}));
}

// The tools' exit status names the kind: busy, and a final sync that
// failed, which a forced detach survives with the image gone.
TEST_F(HdiutilVolumeManagerTest, TheExitStatusNamesTheKind) {
  const MountPoint mount{"/m", std::string("/dev/loop4")};
  // A normal detach that failed so left the drive attached.
  tools.respondTo("hdiutil", "info", infoOutput({{"/b.sparsebundle", {entity("/dev/loop4", "/m")}}}));
  tools.respondTo("hdiutil", "detach", "", "hdiutil: detach failed: no space left on device", 74);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.detach(mount, false); }),
            FenwardenError::syncFailed(false, "hdiutil: detach failed: no space left on device"));
  // The forced one ejected all the same: its report says what was lost.
  EXPECT_TRUE(manager.forceDetach(mount).changesLost);
  tools.respondTo("hdiutil", "detach", "", "hdiutil: detach failed", 16);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.detach(mount, false); }), FenwardenError::volumeBusy());
  EXPECT_EQ(HdiutilVolumeManager::errorFor(ProcessResult{1, {}, {}}), FenwardenError::hdiutilFailure(1, ""));
}

// A forced detach the drive outlasts fails as busy with what the tool said
// still holds the drive and whether it was sealed: the lock tells the user.
TEST_F(HdiutilVolumeManagerTest, AForcedDetachThatFailsCarriesWhatTheToolSaidHoldsTheDrive) {
  using Kind = DetachReportLines::Kind;
  const MountPoint mount{"/m", std::string("/dev/loop4")};
  tools.respondTo("hdiutil", "info", infoOutput({{"/b.sparsebundle", {entity("/dev/loop4", "/m")}}}));
  tools.respondTo("hdiutil", "detach",
                  "kavri-detach\tholds\topaque\t2345\tpassagent\nkavri-detach\tholds\tloop\t0\t/dev/loop7\n"
                  "kavri-detach\tsealed\n",
                  "hdiutil: couldn't eject \"/dev/loop4\" - Resource busy", 16);
  const auto error = test::caught<FenwardenError>([&] { manager.forceDetach(mount); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description(),
            FenwardenError::volumeHeld({{Kind::opaque, 2345, "passagent"}, {Kind::loop, 0, "/dev/loop7"}}, /*sealed=*/true)
                .description());
}

// Every kind a tool may fail with has its answer here, read from the status
// alone; words naming the kinds that matter most do not move it.
TEST(HdiutilToolContract, EveryFailureKindIsReadFromItsStatus) {
  using Kind = ToolContract::ErrorKind;
  using Code = FenwardenError::Code;
  const std::map<Kind, Code> expected{
      {Kind::usage, Code::hdiutilFailure},
      {Kind::notFound, Code::hdiutilFailure},
      {Kind::authentication, Code::unwrapFailed},
      {Kind::busy, Code::volumeBusy},
      {Kind::invalidImage, Code::hdiutilFailure},
      {Kind::alreadyExists, Code::hdiutilFailure},
      {Kind::noSpace, Code::hdiutilFailure},
      {Kind::unsupported, Code::hdiutilFailure},
      {Kind::serviceStopped, Code::diskServiceStopped},
      {Kind::serviceMissing, Code::diskServiceMissing},
      {Kind::noLoopDevice, Code::noLoopDevice},
      {Kind::fileSystemDamaged, Code::fileSystemDamaged},
      {Kind::syncFailed, Code::syncFailed},
      {Kind::awaitingSpace, Code::syncFailed},
      {Kind::notPermitted, Code::hdiutilFailure},
      {Kind::failed, Code::hdiutilFailure},
  };
  ASSERT_EQ(expected.size(), ToolContract::allErrorKinds.size());
  for (const char* words : {"", "hdiutil: attach failed - Authentication error", "hdiutil: detach failed - Resource busy",
                            "hdiutil: LoopSetup: Device or resource busy"}) {
    for (const auto kind : ToolContract::allErrorKinds) {
      const int status = ToolContract::statusOf(kind);
      SCOPED_TRACE(std::to_string(status) + " " + words);
      const ProcessResult result{status, {}, test::bytesOf(words)};
      const auto error = HdiutilVolumeManager::errorFor(result);
      EXPECT_EQ(error.code(), expected.at(kind));
      // What the app cannot name itself keeps the tool's status and words.
      if (expected.at(kind) == Code::hdiutilFailure) {
        EXPECT_EQ(error, FenwardenError::hdiutilFailure(status, words));
      }
    }
  }
}

TEST_F(HdiutilVolumeManagerTest, CheckAfterForcedEjectConsumesTheMarker) {
  const MountPoint mounted{"/run/media/root/KAVRI", std::string("/dev/loop2p1")};
  EXPECT_EQ(manager.checkAfterForcedEject(mounted), std::nullopt);
  EXPECT_TRUE(tools.calls("fsck_apfs").empty());

  ForcedEjectMarker::set();
  ASSERT_TRUE(ForcedEjectMarker::isSet());
  tools.respond("fsck_apfs", "", "errors found", 8);
  EXPECT_EQ(manager.checkAfterForcedEject(mounted), false);
  EXPECT_FALSE(ForcedEjectMarker::isSet());
  EXPECT_EQ(tools.calls("fsck_apfs").at(0).args, (std::vector<std::string>{"-n", "-l", "/dev/loop2p1"}));
  EXPECT_EQ(manager.checkAfterForcedEject(mounted), std::nullopt);

  // Only damage found is damage: a check that could not run says nothing.
  const std::vector<std::pair<int, std::optional<bool>>> verdicts{
      {0, true}, {8, false}, {1, std::nullopt}, {2, std::nullopt}, {16, std::nullopt}, {137, std::nullopt}};
  for (const auto& [status, expected] : verdicts) {
    SCOPED_TRACE(status);
    ForcedEjectMarker::set();
    tools.respond("fsck_apfs", "", "", status);
    EXPECT_EQ(manager.checkAfterForcedEject(mounted), expected);
    EXPECT_FALSE(ForcedEjectMarker::isSet());
  }

  ForcedEjectMarker::set();
  EXPECT_EQ(manager.checkAfterForcedEject(MountPoint{"/m", std::nullopt}), std::nullopt);
  EXPECT_FALSE(ForcedEjectMarker::isSet());
  EXPECT_EQ(tools.calls("fsck_apfs").size(), 1u + verdicts.size());

  ForcedEjectMarker::set();
  fs::remove(tools.path("fsck_apfs"));
  EXPECT_EQ(manager.checkAfterForcedEject(mounted), std::nullopt);
  EXPECT_FALSE(ForcedEjectMarker::isSet());
}

// After a forced eject the attach checks the container unmounted (a desktop
// user's tools cannot check a mounted one), then mounts it; the check after
// the attach hands out that verdict instead of checking the mounted volume.
TEST_F(HdiutilVolumeManagerTest, AnAttachAfterAForcedEjectChecksTheContainerBeforeMountingIt) {
  const std::string mount = volume.path().string();
  const auto unmounted = attachOutput({entity("/dev/loop3", "", "GUID_partition_scheme"),
                                       entity("/dev/loop3", "", "EF57347C-0000-11AA-AA11-00306543ECAC")});
  const auto mounted = attachOutput({entity("/dev/loop3", "", "GUID_partition_scheme"),
                                     entity("/dev/loop3", mount, "EF57347C-0000-11AA-AA11-00306543ECAC")});
  const std::vector<std::string> checkFirst{"attach", "-stdinpass", "-plist", "-noautoopen", "-readonly", "-nomount",
                                            "/b.sparsebundle"};
  const std::vector<std::string> thenMount{"attach", "-stdinpass", "-plist", "-noautoopen", "-readonly",
                                           "/b.sparsebundle"};
  struct Case {
    int checkStatus;
    std::optional<bool> verdict;
    bool checkedLive;  // no verdict before the mount: the mounted volume is checked
  };
  const std::vector<Case> cases{{0, true, false}, {8, false, false}, {1, std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checkStatus);
    tools.reset();
    tools.respond("hdiutil", unmounted, "", 0, 1);
    tools.respond("hdiutil", mounted, "", 0, 2);
    tools.respond("fsck_apfs", "", "", c.checkStatus, 1);
    tools.respond("fsck_apfs", "", "", 1, 2);
    ForcedEjectMarker::set();
    const auto attached = manager.attach("/b.sparsebundle", std::nullopt, passphrase, true);
    EXPECT_EQ(attached, (MountPoint{mount, std::string("/dev/loop3")}));
    const auto attaches = tools.calls("hdiutil");
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_EQ(attaches[0].args, checkFirst);
    EXPECT_EQ(attaches[1].args, thenMount);
    for (const auto& call : attaches) EXPECT_EQ(call.stdinBytes, "pass phrase 42");
    ASSERT_EQ(tools.calls("fsck_apfs").size(), 1u);
    EXPECT_EQ(tools.calls("fsck_apfs")[0].args, (std::vector<std::string>{"-n", "/dev/loop3"}));

    EXPECT_EQ(manager.checkAfterForcedEject(attached), c.verdict);
    EXPECT_FALSE(ForcedEjectMarker::isSet());
    EXPECT_EQ(tools.calls("fsck_apfs").size(), c.checkedLive ? 2u : 1u);
    // Handed out once.
    EXPECT_EQ(manager.checkAfterForcedEject(attached), std::nullopt);
  }

  // No marker: one attach, no check, and no verdict of an earlier attach of
  // the device survives it.
  tools.reset();
  tools.respond("hdiutil", unmounted, "", 0, 1);
  tools.respond("hdiutil", mounted, "", 0, 2);
  tools.respond("fsck_apfs", "", "", 8);
  ForcedEjectMarker::set();
  manager.attach("/b.sparsebundle", std::nullopt, passphrase, true);
  tools.reset();
  tools.respond("hdiutil", mounted);
  ForcedEjectMarker::clear();
  const auto again = manager.attach("/b.sparsebundle", std::nullopt, passphrase, true);
  EXPECT_EQ(tools.calls("hdiutil").size(), 1u);
  EXPECT_EQ(manager.checkAfterForcedEject(again), std::nullopt);
  EXPECT_TRUE(tools.calls("fsck_apfs").empty());
}

// The repair: attached unmounted for writing, repaired by the check's
// repair, then mounted by a second attach; a repair that leaves damage or
// cannot run detaches the image by its path and says which.
TEST_F(HdiutilVolumeManagerTest, ARepairAttachesUnmountedRepairsThenMountsOrDetachesByThePath) {
  const std::string mount = volume.path().string();
  const auto unmounted = attachOutput({entity("/dev/loop3", "", "GUID_partition_scheme"),
                                       entity("/dev/loop3", "", "EF57347C-0000-11AA-AA11-00306543ECAC")});
  const auto mounted = attachOutput({entity("/dev/loop4", "", "GUID_partition_scheme"),
                                     entity("/dev/loop4", mount, "EF57347C-0000-11AA-AA11-00306543ECAC")});
  struct Case {
    int repairStatus;
    std::optional<FenwardenError> failure;
  };
  const std::vector<Case> cases{{0, std::nullopt},
                                {8, FenwardenError::fileSystemDamaged()},
                                {1, FenwardenError::hdiutilFailure(1, "mounted")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repairStatus);
    tools.reset();
    tools.respond("hdiutil", unmounted, "", 0, 1);
    tools.respond("hdiutil", mounted, "", 0, 2);
    tools.respond("fsck_apfs", "", c.repairStatus == 1 ? "mounted" : "", c.repairStatus);
    if (c.failure) {
      EXPECT_EQ(test::caught<FenwardenError>([&] { manager.repairAndAttach("/b.sparsebundle", passphrase); }), *c.failure);
    } else {
      EXPECT_EQ(manager.repairAndAttach("/b.sparsebundle", passphrase), (MountPoint{mount, std::string("/dev/loop4")}));
    }
    const auto calls = tools.calls("hdiutil");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"attach", "-stdinpass", "-plist", "-noautoopen", "-nomount",
                                                       "/b.sparsebundle"}));
    EXPECT_EQ(calls[1].args, c.failure ? (std::vector<std::string>{"detach", "/b.sparsebundle", "-force"})
                                       : (std::vector<std::string>{"attach", "-stdinpass", "-plist", "-noautoopen",
                                                                   "/b.sparsebundle"}));
    ASSERT_EQ(tools.calls("fsck_apfs").size(), 1u);
    EXPECT_EQ(tools.calls("fsck_apfs")[0].args, (std::vector<std::string>{"-y", "/dev/loop3"}));
  }
}

TEST_F(HdiutilVolumeManagerTest, ACheckBeforeMountingNeverFailsTheUnlockAndLeavesNothingAttachedWhenTheMountFails) {
  const auto unmounted = attachOutput({entity("/dev/loop5", "", "GUID_partition_scheme"),
                                       entity("/dev/loop5p1", "", "EF57347C-0000-11AA-AA11-00306543ECAC")});
  // The mount fails: the image the check attached is detached again.
  ForcedEjectMarker::set();
  tools.respond("hdiutil", unmounted, "", 0, 1);
  tools.respond("hdiutil", "", "mount failed", 1, 2);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.attach("/b.sparsebundle", std::nullopt, passphrase, false); }),
            FenwardenError::hdiutilFailure(1, "mount failed"));
  auto calls = tools.calls("hdiutil");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"detach", "/b.sparsebundle", "-force"}));
  EXPECT_EQ(tools.calls("fsck_apfs").at(0).args, (std::vector<std::string>{"-n", "/dev/loop5p1"}));

  // The attach for the check fails (a wrong passphrase): the attach proper
  // reports it as always, with nothing to detach and nothing checked.
  tools.reset();
  ForcedEjectMarker::set();
  tools.respond("hdiutil", "", "hdiutil: attach failed - Authentication error", ToolContract::status::authentication);
  EXPECT_EQ(test::caught<FenwardenError>([&] { manager.attach("/b.sparsebundle", std::nullopt, passphrase, false); }),
            FenwardenError::unwrapFailed());
  EXPECT_EQ(tools.calls("hdiutil").size(), 2u);
  EXPECT_TRUE(tools.calls("fsck_apfs").empty());

  // A check tool that cannot even start fails nothing.
  tools.reset();
  ForcedEjectMarker::set();
  const std::string mount = volume.path().string();
  tools.respond("hdiutil", unmounted, "", 0, 1);
  tools.respond("hdiutil", attachOutput({entity("/dev/loop5"), entity("/dev/loop5p1", mount)}), "", 0, 2);
  fs::remove(tools.path("fsck_apfs"));
  const auto attached = manager.attach("/b.sparsebundle", std::nullopt, passphrase, false);
  EXPECT_EQ(attached, (MountPoint{mount, std::string("/dev/loop5p1")}));
  EXPECT_EQ(tools.calls("hdiutil").size(), 2u);
  EXPECT_EQ(manager.checkAfterForcedEject(attached), std::nullopt);
  EXPECT_FALSE(ForcedEjectMarker::isSet());
}

// Set up ahead of its mount (while the placeholder makes way): the attach
// that follows only mounts it, and a mount that fails takes the image down
// by its path, as nothing else would. A set-up that failed is left to the
// attach; after a forced eject the attach's own check sets it up instead.
TEST_F(HdiutilVolumeManagerTest, AnImageSetUpAheadIsMountedByTheAttachOrTakenDownWhenTheMountFails) {
  const std::string mount = volume.path().string();
  const auto unmounted = attachOutput({entity("/dev/loop6", "", "GUID_partition_scheme"),
                                       entity("/dev/loop6p1", "", "EF57347C-0000-11AA-AA11-00306543ECAC")});
  const std::vector<std::string> setUp{"attach", "-stdinpass", "-plist", "-noautoopen", "-nomount", "/b.sparsebundle"};
  const std::vector<std::string> attach{"attach", "-stdinpass", "-plist", "-noautoopen", "/b.sparsebundle"};
  const std::vector<std::string> detach{"detach", "/b.sparsebundle", "-force"};
  struct Case {
    const char* name;
    int setUpStatus;
    bool mountFails;
    std::vector<std::vector<std::string>> calls;
  };
  const std::vector<Case> cases{
      {"mounted", 0, false, {setUp, attach}},
      {"the mount fails", 0, true, {setUp, attach, detach}},
      {"the set-up failed", 1, true, {setUp, attach}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.reset();
    ForcedEjectMarker::clear();
    tools.respond("hdiutil", c.setUpStatus == 0 ? unmounted : "", c.setUpStatus == 0 ? "" : "set-up failed",
                  c.setUpStatus, 1);
    if (c.mountFails) tools.respond("hdiutil", "", "mount failed", 1, 2);
    else tools.respond("hdiutil", attachOutput({entity("/dev/loop6"), entity("/dev/loop6p1", mount)}), "", 0, 2);
    manager.attachUnmounted("/b.sparsebundle", passphrase, false);
    if (c.mountFails) {
      EXPECT_EQ(test::caught<FenwardenError>([&] { manager.attach("/b.sparsebundle", std::nullopt, passphrase, false); }),
                FenwardenError::hdiutilFailure(1, "mount failed"));
    } else {
      EXPECT_EQ(manager.attach("/b.sparsebundle", std::nullopt, passphrase, false),
                (MountPoint{mount, std::string("/dev/loop6p1")}));
    }
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : tools.calls("hdiutil")) calls.push_back(call.args);
    EXPECT_EQ(calls, c.calls);
  }

  // A later attach that fails owes nothing to the set-up an earlier one used.
  tools.reset();
  tools.respond("hdiutil", "", "mount failed", 1);
  EXPECT_THROW(manager.attach("/b.sparsebundle", std::nullopt, passphrase, false), FenwardenError);
  EXPECT_EQ(tools.calls("hdiutil").size(), 1u);

  // After a forced eject nothing is set up ahead.
  tools.reset();
  ForcedEjectMarker::set();
  manager.attachUnmounted("/b.sparsebundle", passphrase, false);
  EXPECT_TRUE(tools.calls("hdiutil").empty());
  ForcedEjectMarker::clear();
}

TEST(VolumeManagerInterface, DefaultsAndRecords) {
  struct Minimal final : VolumeManager {
    void create(const fs::path&, std::int64_t, const std::string&, const SecureBytes&) override {}
    MountPoint attach(const fs::path&, const std::optional<fs::path>&, const SecureBytes&, bool) override {
      return {};
    }
    void detach(const MountPoint&, bool) override {}
    std::optional<MountPoint> isAttached(const fs::path&) override { return std::nullopt; }
  } minimal;
  const MountPoint withDevice{"/m", std::string("/dev/loop1")};
  const MountPoint withoutDevice{"/m", std::nullopt};
  EXPECT_TRUE(minimal.holders(withDevice).empty());
  EXPECT_EQ(minimal.checkAfterForcedEject(withDevice), std::nullopt);
  EXPECT_NE(withDevice, withoutDevice);
  EXPECT_EQ(withoutDevice, (MountPoint{"/m", std::nullopt}));
  EXPECT_NE((VolumeHolder{1, "a"}), (VolumeHolder{1, "b"}));
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

// The listing's record of refused writes, as the app reads it to tell the
// user: the drive is known by its image's devices, a full disk by errno.
TEST(WriteTroubleListing, ReadsEachImageWithRefusedWritesAndSkipsTheRest) {
  const auto image = [](const std::string& trouble) {
    return "<dict><key>image-path</key><string>/home/u/W.kavri/W.sparsebundle</string>" + trouble +
           "<key>system-entities</key><array>"
           "<dict><key>dev-entry</key><string>/dev/loop7</string></dict>"
           "<dict><key>dev-entry</key><string>/dev/loop7p1</string>"
           "<key>mount-point</key><string>/media/u/KAVRI</string></dict></array></dict>";
  };
  const auto trouble = [](const std::string& state, int error, const std::string& words) {
    return "<key>write-trouble</key><string>" + state + "</string><key>write-trouble-error</key><string>" + words +
           "</string><key>write-trouble-since</key><integer>1766054477</integer>"
           "<key>write-trouble-errno</key><integer>" + std::to_string(error) + "</integer>";
  };
  const std::string listing =
      plistDoc("<dict><key>images</key><array>" + image("") + image(trouble("waiting", 28, "No space left on device")) +
               image(trouble("failed", 30, "Read-only file system")) + image(trouble("odd", 28, "x")) +
               image(trouble("failed", 0, "x")) + "</array></dict>");
  const auto found = WriteTroubleListing::parse(std::span(reinterpret_cast<const std::uint8_t*>(listing.data()),
                                                          listing.size()));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_FALSE(found[0].failed);
  EXPECT_TRUE(found[0].lackOfSpace());
  EXPECT_EQ(found[0].since, 1766054477);
  EXPECT_TRUE(found[0].concerns(MountPoint{"/elsewhere", "/dev/loop7p1"}));
  EXPECT_FALSE(found[0].concerns(MountPoint{"/media/u/KAVRI", "/dev/loop8p1"}));
  EXPECT_TRUE(found[0].concerns(MountPoint{"/media/u/KAVRI", std::nullopt}));
  EXPECT_TRUE(found[1].failed);
  EXPECT_FALSE(found[1].lackOfSpace());
  EXPECT_EQ(found[1].errorText, "Read-only file system");
  EXPECT_TRUE(WriteTroubleListing::parse(std::span<const std::uint8_t>()).empty());
}

}  // namespace
}  // namespace kavri
