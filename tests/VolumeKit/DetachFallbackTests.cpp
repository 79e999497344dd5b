/*
 * Checks how a drive is detached when the disk tool is slow or stuck, from the single rules up to
 * whole runs. The first tests cover the wait with a fallback and the pure decisions on delay,
 * unmounting and ending a helper; the later ones run DetachFallback against a scripted hdiutil and
 * a real child process. A scripted call hangs while its block file exists, and a hook on the log
 * removes that file when a given line appears, so the order of events does not rest on sleeps. The
 * log sink, the time of the last stuck detach and the marker's place are shared by the whole
 * process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "FenwardenCore/ServiceWaitLines.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "TestSupport.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/ForcedEjectMarker.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = DetachFallback::Outcome<int>::Kind;

// Lines of the "detach" log, captured; an optional hook sees each one.
class DetachLog {
 public:
  DetachLog() {
    // The sink holds a pointer to this object, so it has to be removed before the object goes
    // away.
    Log::setSinkForTesting([this](std::string_view category, std::string_view line) {
      if (category != "detach") return;
      // The hook is copied under the lock and called after the lock is released. A hook may thus
      // call lines() or onLine(); with the lock still held, either call would block for good on
      // this mutex.
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
        hook = hook_;
      }
      if (hook) hook(std::string(line));
    });
  }
  // Clears the sink for the whole process, so two of these objects must not be alive at once.
  ~DetachLog() { Log::setSinkForTesting(nullptr); }
  // May be called while another thread is logging, hence the lock. Lines that came earlier are
  // kept but not replayed to the new hook.
  void onLine(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  // Returns a copy, since another thread may add a line while the caller is still reading.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Matches only at the start of a line, because rfind with position 0 tries no other place. The
  // loop walks one copy of the lines, so lines logged meanwhile are not seen.
  bool has(const std::string& prefix) const {
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> hook_;
};

TEST(WithFallback, WorkThatFinishesInTimeNeverAsksTheFallback) {
  bool asked = false;
  // The work returns at once and the delay is a minute, so even a slow machine does not reach the
  // fallback.
  auto outcome = DetachFallback::withFallback<int>(
      60.0, [] { return 7; },
      [&] {
        asked = true;
        return FallbackDecision::giveUpBusy;
      });
  EXPECT_EQ(outcome.kind, Kind::finished);
  EXPECT_EQ(outcome.result->value(), 7);
  EXPECT_FALSE(asked);
}

TEST(WithFallback, EachDecisionEndsTheWaitAsItSays) {
  for (const auto decision : {FallbackDecision::giveUpBusy, FallbackDecision::resolved}) {
    // The worker outlives the call to withFallback, so it shares ownership of both promises
    // instead of referring to variables of this loop.
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // A delay of zero and work that cannot finish yet make sure that the fallback is asked.
    auto outcome = DetachFallback::withFallback<int>(
        0.0,
        [released, finished] {
          released.wait();
          finished->set_value();
          return 1;
        },
        [&] { return decision; });
    EXPECT_EQ(outcome.kind, decision == FallbackDecision::giveUpBusy ? Kind::gaveUpBusy : Kind::resolvedByFallback);
    EXPECT_FALSE(outcome.result.has_value());
    // The abandoned worker finishes later; its result is dropped safely.
    release->set_value();
    // Waits until the worker has run past its block, so the late result is produced while the test
    // is still there to notice trouble.
    finished->get_future().wait();
  }
}

TEST(WithFallback, KeepWaitingWaitsForTheWorkAndPassesItsError) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The fallback itself lets the work go on, so the work cannot end before the fallback has been
  // asked.
  auto outcome = DetachFallback::withFallback<int>(
      0.0,
      [released]() -> int {
        released.wait();
        throw std::runtime_error("tool failed");
      },
      [&] {
        release->set_value();
        return FallbackDecision::keepWaiting;
      });
  // Work that threw still counts as finished: the error is kept in the result and comes out of
  // value().
  ASSERT_EQ(outcome.kind, Kind::finished);
  EXPECT_THROW(outcome.result->value(), std::runtime_error);
}

TEST(DetachFallbackRules, StuckWindowShortensOnlyForcedDetaches) {
  // One fixed time is used for all cases, so the exact 15-second edge can be tested.
  const WallTime now = std::chrono::system_clock::now();
  struct Case {
    bool force;
    std::optional<WallTime> last;
    double expected;
  };
  // After a stuck detach, a forced one skips the delay for 15 seconds. Ten seconds ago gives 0.0,
  // while exactly 15 gives 3.0 again. A time in the future, as after a clock change, still counts
  // as recent, and a detach without force keeps its 3.0 even one second later.
  const std::vector<Case> cases{
      {true, std::nullopt, 3.0}, {true, now - 10s, 0.0},  {true, now - 20s, 3.0},
      {true, now + 5s, 0.0},     {false, now - 1s, 3.0},  {true, now - 15s, 3.0},
  };
  for (const auto& c : cases) EXPECT_EQ(DetachFallback::effectiveDelay(c.force, 3.0, c.last, now), c.expected);
}

MountInfo::Entry mountAt(std::string mountPoint, std::string source, std::string fsType) {
  MountInfo::Entry entry;
  entry.mountPoint = std::move(mountPoint);
  entry.source = std::move(source);
  entry.fsType = std::move(fsType);
  return entry;
}

TEST(DetachFallbackRules, UnmountPlan) {
  using Plan = DetachFallback::UnmountPlan;
  const auto mounted = mountAt("/run/media/u/KAVRI", "/dev/loop3p1", "btrfs");
  const std::string path = "/run/media/u/KAVRI";
  // The resolved path is empty when the path no longer exists. The holding entry is the mount that
  // contains the path, which may be mounted further up.
  struct Case {
    const char* name;
    MountedFS entry;
    std::optional<std::string> resolved;
    std::optional<MountInfo::Entry> holding;
    std::uint32_t owner;
    Plan expected;
  };
  // In the third case the holding mount is / and not the path itself, so there is nothing to
  // unmount there. A wrong owner or a different device refuses, whereas an unknown device does
  // not, as the last case shows.
  const std::vector<Case> cases{
      {"path gone", {path, std::nullopt}, std::nullopt, mounted, 1000, Plan::nothingMounted},
      {"no mount holds it", {path, std::nullopt}, path, std::nullopt, 1000, Plan::nothingMounted},
      {"only a folder on another fs", {path, std::nullopt}, path, mountAt("/", "/dev/sda1", "ext4"), 1000,
       Plan::nothingMounted},
      {"another user's mount", {path, std::string("/dev/loop3p1")}, path, mounted, 0, Plan::refuse},
      {"another device mounted there", {path, std::string("/dev/loop4p1")}, path, mounted, 1000, Plan::refuse},
      {"ours, device checked", {path, std::string("/dev/loop3p1")}, path, mounted, 1000, Plan::unmount},
      {"ours, no device known", {path, std::nullopt}, path, mounted, 1000, Plan::unmount},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DetachFallback::planUnmount(c.entry, c.resolved, c.holding, c.owner, 1000), c.expected) << c.name;
}

TEST(DetachFallbackRules, MountOwnerComesFromTheToolsRecordElseRoot) {
  ImageEntry recorded;
  recorded.ownerUID = 501;
  recorded.mounts = {MountedFS{"/run/media/u/A", std::nullopt}};
  ImageEntry unrecorded;
  unrecorded.mounts = {MountedFS{"/run/media/u/B", std::nullopt}};
  // The mount is looked up across all images, not just the first. An image without an owner and a
  // mount that is in no image both give 0, which planUnmount then refuses for a user whose id is
  // not 0.
  EXPECT_EQ(DetachFallback::mountOwner("/run/media/u/A", {unrecorded, recorded}), 501u);
  EXPECT_EQ(DetachFallback::mountOwner("/run/media/u/B", {unrecorded, recorded}), 0u);
  EXPECT_EQ(DetachFallback::mountOwner("/mnt/elsewhere", {unrecorded, recorded}), 0u);
}

TEST(DetachFallbackRules, UnmountDirectlyLeavesPlainFoldersAlone) {
  test::TempDir folder;
  // True means that nothing is left mounted there. That holds for a plain folder and for a path
  // that does not exist, and neither may be removed or changed.
  EXPECT_TRUE(DetachFallback::unmountDirectly(MountedFS{folder.path().string(), std::nullopt}, true));
  EXPECT_TRUE(DetachFallback::unmountDirectly(MountedFS{(folder.path() / "gone").string(), std::nullopt}, false));
  EXPECT_TRUE(fs::exists(folder.path()));
}

// Builds an image that passes each check of helperMayBeEnded, so a test can spoil one value at a
// time and know which check refused.
class HelperChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.productFolder() / "a.kavri/container.sparsebundle");
    test::writeText(home.productFolder() / "a.kavri/header.json", "{}");
    // Stored with its links resolved, the same form that parseImages gives.
    image.imagePath = SharedPaths::resolveSymlinks((home.productFolder() / "a.kavri/container.sparsebundle").string());
    image.helperPID = 4242;
    image.diskimages2 = false;
    image.ownerUID = ::getuid();
    image.devices = {"/dev/loop5", "/dev/loop5p1"};
  }
  // The defaults are the values that pass; a test overrides only the one it is about.
  bool allowed(const ImageEntry& entry, std::optional<std::string> command, std::int32_t helper = 4242,
               const std::string& device = "/dev/loop5") const {
    return DetachFallback::helperMayBeEnded(helper, entry, device, command, ::getuid());
  }

  test::IsolatedHome home;
  test::FakeTools tools;
  ImageEntry image;
  // The kernel's name of a process running kavri-diskimage-helper.
  std::string helperCommand = "kavri-diskimage";
};

TEST_F(HelperChecks, EveryCheckMustHold) {
  EXPECT_TRUE(allowed(image, helperCommand));
  // Works on a copy, so one spoiled field does not carry over into the next case.
  const auto changed = [&](auto mutate) {
    ImageEntry copy = image;
    mutate(copy);
    return allowed(copy, helperCommand);
  };
  EXPECT_FALSE(changed([](ImageEntry& e) { e.helperPID = std::nullopt; }));
  EXPECT_FALSE(changed([](ImageEntry& e) { e.helperPID = 4243; }));
  // An unknown value refuses just as true does; only a listed false lets the helper be ended.
  EXPECT_FALSE(changed([](ImageEntry& e) { e.diskimages2 = std::nullopt; }));
  EXPECT_FALSE(changed([](ImageEntry& e) { e.diskimages2 = true; }));
  EXPECT_FALSE(changed([](ImageEntry& e) { e.ownerUID = std::nullopt; }));
  EXPECT_FALSE(changed([](ImageEntry& e) { e.ownerUID = ::getuid() + 1; }));
  EXPECT_FALSE(changed([](ImageEntry& e) { e.devices = {"/dev/loop6"}; }));
  EXPECT_FALSE(changed([](ImageEntry& e) { e.imagePath = "/home/u/Other.sparsebundle"; }));
  // The id asked about must equal the listed one, and here 1 stands against 4242.
  EXPECT_FALSE(allowed(image, helperCommand, 1));
  EXPECT_FALSE(allowed(image, helperCommand, 4242, "/dev/loop9"));
  EXPECT_FALSE(allowed(image, std::nullopt));
  EXPECT_FALSE(allowed(image, std::string("sleep")));
  EXPECT_FALSE(allowed(image, std::string("hdiutil")));
  // The kernel keeps only 15 characters of a process name, and kavri-diskimage is exactly 15. The
  // match is exact, so one letter fewer and the full program name are both refused.
  EXPECT_FALSE(allowed(image, std::string("kavri-diskimag")));
  EXPECT_FALSE(allowed(image, std::string("kavri-diskimage-helper")));
}

TEST_F(HelperChecks, OurImagesAreWrappersAndDriveContainers) {
  fs::create_directories(home.wrapperRoot());
  // Being inside the wrapper root is enough; this bundle does not exist on disk.
  EXPECT_TRUE(DetachFallback::isKavriImage(SharedPaths::resolveSymlinks(home.wrapperRoot().string()) + "/X.sparsebundle"));
  EXPECT_TRUE(DetachFallback::isKavriImage(image.imagePath));
  // A container counts as ours only while header.json lies beside it.
  fs::remove(home.productFolder() / "a.kavri/header.json");
  EXPECT_FALSE(DetachFallback::isKavriImage(image.imagePath));
  // Shares the root's leading letters but is a sibling of it, so a bare prefix comparison without
  // the separator would wrongly accept it.
  EXPECT_FALSE(DetachFallback::isKavriImage(SharedPaths::resolveSymlinks(home.wrapperRoot().string()) + "X"));
}

TEST(DetachFallbackParsing, ImagesFromTheListing) {
  test::TempDir dir;
  // The listing names the image through this link, and the parsed path must be the one behind it.
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const std::string linked = (dir.path() / "link/i.sparsebundle").string();
  // Four entries, of which the second has no image path and is dropped. The third has the id
  // 4294967296, which is 2 to the power of 32 and would become 0 if it were cut to 32 bits, and an
  // owner of -1. The fourth has values of the wrong type and a flag that is neither 0 nor 1.
  const std::string xml = test::plistDoc(
      "<dict><key>images</key><array>"
      "<dict><key>image-path</key><string>" + linked + "</string>"
      "<key>hdid-pid</key><integer>321</integer><key>diskimages2</key><false/>"
      "<key>owner-uid</key><integer>1000</integer><key>system-entities</key><array>"
      "<dict><key>dev-entry</key><string>/dev/loop2</string></dict>"
      "<dict><key>dev-entry</key><string>/dev/loop2p1</string><key>mount-point</key><string>/m/a</string></dict>"
      "<dict><key>mount-point</key><string>/m/b</string></dict></array></dict>"
      "<dict><key>hdid-pid</key><integer>1</integer></dict>"
      "<dict><key>image-path</key><string>/x.sparsebundle</string><key>hdid-pid</key><integer>4294967296</integer>"
      "<key>diskimages2</key><integer>0</integer><key>owner-uid</key><integer>-1</integer></dict>"
      "<dict><key>image-path</key><string>/y.sparsebundle</string><key>hdid-pid</key><string>5</string>"
      "<key>diskimages2</key><integer>2</integer><key>system-entities</key><string>none</string></dict>"
      "</array></dict>");
  // The XML and the binary form of the same listing must give the same images.
  for (const auto& bytes : {test::bytesOf(xml), test::binaryPlist(xml)}) {
    const auto images = DetachFallback::parseImages(bytes);
    // Stops here on a wrong count, because the lines below index into the list.
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].imagePath, SharedPaths::resolveSymlinks((dir.path() / "real/i.sparsebundle").string()));
    EXPECT_EQ(images[0].helperPID, 321);
    EXPECT_EQ(images[0].diskimages2, false);
    EXPECT_EQ(images[0].ownerUID, 1000u);
    EXPECT_EQ(images[0].devices, (std::vector<std::string>{"/dev/loop2", "/dev/loop2p1"}));
    // A mount listed without a device is kept, with the device left unknown.
    EXPECT_EQ(images[0].mounts, (std::vector<MountedFS>{{"/m/a", std::string("/dev/loop2p1")}, {"/m/b", std::nullopt}}));
    // A value that does not fit is treated as missing and the image itself stays. Its integer 0
    // still reads as false.
    EXPECT_EQ(images[1].helperPID, std::nullopt);
    EXPECT_EQ(images[1].diskimages2, false);
    EXPECT_EQ(images[1].ownerUID, std::nullopt);
    EXPECT_EQ(images[2].helperPID, std::nullopt);
    EXPECT_EQ(images[2].diskimages2, std::nullopt);
    EXPECT_TRUE(images[2].devices.empty());
  }
  // Unreadable data and a root of the wrong type both give an empty list, not an error.
  EXPECT_TRUE(DetachFallback::parseImages(test::bytesOf("not a plist")).empty());
  EXPECT_TRUE(DetachFallback::parseImages(test::bytesOf(test::plistDoc("<array/>"))).empty());
}

TEST(DetachFallbackParsing, BooleanNodeCountsAsTheNumberBool) {
  const auto images = DetachFallback::parseImages(test::bytesOf(test::plistDoc(
      "<dict><key>images</key><array><dict><key>image-path</key><string>/a</string>"
      "<key>diskimages2</key><true/></dict></array></dict>")));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].diskimages2, true);
}

TEST(DetachFallbackSystem, ProcessPathAndDeviceLiveness) {
  EXPECT_EQ(DetachFallback::processPath(::getpid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(DetachFallback::processPath(0), std::nullopt);
  // The largest 32-bit id lies above what Linux hands out, so no process can have it.
  EXPECT_EQ(DetachFallback::processPath(2147483647), std::nullopt);
  // No loop device has this number here, and its partition must count as gone along with it.
  EXPECT_TRUE(DetachFallback::deviceGone("/dev/loop987654"));
  EXPECT_TRUE(DetachFallback::deviceGone("/dev/loop987654p1"));
  // A node that exists and is not a loop device counts as present.
  EXPECT_FALSE(DetachFallback::deviceGone("/dev/null"));
  EXPECT_TRUE(DetachFallback::deviceGone("/dev/kavri-no-such-node"));
}

TEST(ForcedEjectMarkerFile, SetIsSetClear) {
  test::IsolatedHome home;
  EXPECT_EQ(ForcedEjectMarker::url(), home.productFolder() / ".kavri-forced-eject");
  EXPECT_FALSE(ForcedEjectMarker::isSet());
  // Clearing a marker that was never set must not raise.
  ForcedEjectMarker::clear();
  ForcedEjectMarker::set();
  EXPECT_TRUE(fs::is_regular_file(home.productFolder() / ".kavri-forced-eject"));
  EXPECT_TRUE(ForcedEjectMarker::isSet());
  ForcedEjectMarker::clear();
  EXPECT_FALSE(ForcedEjectMarker::isSet());

  test::TempDir elsewhere;
  // The folder m does not exist yet, so set() has to create it.
  ForcedEjectMarker::setURL(elsewhere.path() / "m" / "marker");
  ForcedEjectMarker::set();
  EXPECT_TRUE(fs::exists(elsewhere.path() / "m" / "marker"));
  // The place is kept for the whole process. It goes back to the default here, or later tests
  // would write into this temporary folder.
  ForcedEjectMarker::setURL(std::nullopt);
}

TEST(ForcedEjectMarkerFile, ProductFolderThatIsALinkIsNotWrittenThrough) {
  test::IsolatedHome home;
  test::TempDir target;
  fs::create_directories(home.productFolder().parent_path());
  fs::create_directory_symlink(target.path(), home.productFolder());
  // Must return without an error and without creating the marker behind the link.
  ForcedEjectMarker::set();
  EXPECT_FALSE(fs::exists(target.path() / ".kavri-forced-eject"));
}

// Members are destroyed in reverse order, so log goes first and its sink is removed while the
// tools and the home still exist.
class LadderWithFakeTool : public ::testing::Test {
 protected:
  test::IsolatedHome home;
  test::FakeTools tools;
  DetachLog log;
};

// The fallback's delay is far beyond what the fake tool takes even on a
// loaded machine under the sanitizers, where starting it took over 3 s.
TEST_F(LadderWithFakeTool, QuickDetachRunsNoFallback) {
  // Earlier tests in the same process may have left a time here, so the check is that it does not
  // change, not that it is empty.
  const auto before = DetachFallback::stuck().last();
  const auto result = DetachFallback::hdiutilDetach("/dev/loop5", false, {}, 120.0);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(DetachFallback::stuck().last(), before);
  EXPECT_EQ(tools.calls("hdiutil").at(0).args, (std::vector<std::string>{"detach", "/dev/loop5"}));
  EXPECT_TRUE(log.has("detach begin dev=/dev/loop5 force=false fallbackAfter=120.000000s"));
  EXPECT_TRUE(log.has("detach done via DA in "));
  EXPECT_FALSE(log.has("detach fallback"));
}

TEST_F(LadderWithFakeTool, LaunchErrorIsThrownAfterItIsLogged) {
  // With the program gone, the detach fails on starting it, before any exit status exists.
  fs::remove(tools.path("hdiutil"));
  EXPECT_THROW(DetachFallback::hdiutilDetach("/dev/loop5", true, {}, 3.0), std::system_error);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // The error has to be logged before it is thrown, so it is the last line.
  EXPECT_NE(lines.back().find("exit=error"), std::string::npos);
}

TEST_F(LadderWithFakeTool, HelperThatFailsItsChecksIsLeftAndTheToolAwaited) {
  // The detach hangs until the ladder has decided not to end the helper;
  // the listing names an image that is not ours, so nothing is signalled.
  test::writeText(tools.blockFile("hdiutil", "detach"), "");
  tools.respondTo("hdiutil", "detach", "", "", 0);
  tools.respondTo("hdiutil", "info",
                  test::plistDoc("<dict><key>images</key><array><dict><key>image-path</key><string>/srv/foreign.img"
                                 "</string><key>hdid-pid</key><integer>1</integer><key>diskimages2</key><false/>"
                                 "<key>owner-uid</key><integer>0</integer><key>system-entities</key><array><dict>"
                                 "<key>dev-entry</key><string>/dev/loop5</string></dict></array></dict></array>"
                                 "</dict>"));
  const fs::path block = tools.blockFile("hdiutil", "detach");
  // Frees the hanging detach only once the ladder has made its decision. If that line never came,
  // the tool would stay blocked.
  log.onLine([block](const std::string& line) {
    if (line.find("helper not killed") != std::string::npos) fs::remove(block);
  });
  const auto result = DetachFallback::hdiutilDetach("/dev/loop5", false, {}, 0.0);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exitCode, 0);
  // The fallback was asked, so the detach is recorded as stuck although it ended well.
  EXPECT_TRUE(DetachFallback::stuck().last().has_value());
  // No mounts were passed in, so the unmount step has nothing to do and reports ok.
  EXPECT_TRUE(log.has("detach fallback: unmount(2) ok at "));
  EXPECT_TRUE(log.has("detach fallback: helper not killed, waiting for hdiutil at "));
  EXPECT_TRUE(log.has("detach done via DA in "));
  // The marker belongs to an ended helper, and none was ended here.
  EXPECT_FALSE(ForcedEjectMarker::isSet());
}

// A desktop user's volume is the disk service's to unmount: the kernel
// refuses the ladder's own unmount (EPERM). A normal detach slower than the
// fallback delay is then awaited, with the tool's own result, and never
// given up as busy. The root file system stands for such a mount.
TEST_F(LadderWithFakeTool, ASlowDetachOfAMountOnlyTheServiceMayUnmountIsAwaited) {
  if (::geteuid() == 0) GTEST_SKIP() << "the administrator may unmount every mount";
  const auto root = MountInfo::containing(MountInfo::read(), "/");
  ASSERT_TRUE(root.has_value());
  const fs::path block = tools.blockFile("hdiutil", "detach");
  test::writeText(block, "");
  tools.respondTo("hdiutil", "detach", "", "", 0);
  // The listing gives this user as the owner and the real source of / as the device, so the plan
  // is to unmount. The refusal then comes from the kernel and not from planUnmount.
  tools.respondTo("hdiutil", "info",
                  test::plistDoc("<dict><key>images</key><array><dict><key>image-path</key><string>/srv/drive.img"
                                 "</string><key>owner-uid</key><integer>" +
                                 std::to_string(::getuid()) +
                                 "</integer><key>system-entities</key><array><dict><key>dev-entry</key><string>" +
                                 root->source + "</string><key>mount-point</key><string>/</string></dict></array>"
                                 "</dict></array></dict>"));
  log.onLine([block](const std::string& line) {
    if (line.find("unmount is awaited") != std::string::npos) fs::remove(block);
  });
  const auto result = DetachFallback::hdiutilDetach(root->source, false, {MountedFS{"/", root->source}}, 0.05);
  ASSERT_TRUE(result.has_value()) << "a slow detach was given up as busy";
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_TRUE(log.has("detach fallback: unmount(2) not permitted"));
  EXPECT_TRUE(log.has("detach done via DA in "));
  EXPECT_FALSE(log.has("gave up"));
}

// Once the ladder has settled a detach, the tool left running under it no
// longer speaks for the drive: a wait it tells later would reach the user
// after the drive was reported locked. The listener holds a token the
// detach's thread drops when it ends, which tells the test the tool is done.
TEST_F(LadderWithFakeTool, WaitsToldAfterTheLadderGaveUpAreDropped) {
  const fs::path block = tools.blockFile("hdiutil", "detach");
  test::writeText(block, "");
  // Once released, the tool first tells of a wait and then reports success, which is exactly the
  // late message that must not get through.
  tools.respondTo("hdiutil", "detach", ServiceWaitLines::format(25) + "\"/dev/loop5\" ejected.\n");
  std::atomic<int> told{0};
  auto token = std::make_shared<int>();
  const std::weak_ptr<int> detachThread = token;
  std::optional<ProcessResult> result;
  {
    const ProcessRunner::ServiceWaitScope scope([&told, token](int) { ++told; });
    // From here on the token lives only in copies of the listener. When the scope has ended too,
    // the detach's thread holds the last one, and the weak pointer expires when that thread lets
    // go.
    token.reset();
    // A root mount recorded for another device stands for a busy volume.
    result = DetachFallback::hdiutilDetach("/dev/loop5", false, {MountedFS{"/", "/dev/kavri-not-this-device"}}, 0.0);
  }
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(log.has("detach gave up (busy)"));
  // Released only after the ladder gave up, so the wait is told too late by design.
  fs::remove(block);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!detachThread.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // A count of zero proves something only once the thread has ended; before that the message could
  // still be on its way.
  ASSERT_TRUE(detachThread.expired()) << "the tool's detach never ended";
  EXPECT_EQ(told.load(), 0) << "a wait was told after the detach was settled";
}

// A stand-in helper process: the fake tool run under the helper's name,
// held until the test lets it go or it is killed. Always reaped.
class FakeHelper {
 public:
  explicit FakeHelper(const test::FakeTools& tools) : block_(tools.blockFile("kavri-diskimage-helper", "serve")) {
    // A link, so that FakeTools::reset leaves it and the helper held.
    fs::create_symlink("/", block_);
    // Built before the fork so that the child allocates nothing: another thread might hold the
    // allocator's lock at that moment, and the child would then wait for it forever.
    const std::string exe = tools.path("kavri-diskimage-helper").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::execl(exe.c_str(), exe.c_str(), "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it runs the helper's executable rather than this test's.
    const auto wanted = SharedPaths::resolveSymlinks(ToolPaths::current().diskImageHelper.string());
    while (DetachFallback::processPath(pid_) != wanted) std::this_thread::sleep_for(1ms);
  }
  // A copy would kill and reap the same process a second time.
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;
  ~FakeHelper() {
    // Once the process is reaped its id may go to another process, so the signal is sent only
    // while no status is stored.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove(block_, ec);
  }
  std::int32_t pid() const { return pid_; }
  // How it ended; waits for it.
  int wait() {
    // A child can be reaped only once, so the status is stored and later calls return it.
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }
  // Whether it is still running (not yet ended, or ended but not reaped).
  bool running() {
    int status = 0;
    if (status_) return false;
    // Zero means that the child has not ended. Otherwise this call has just reaped it, and the
    // status is kept for wait() and the destructor.
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    status_ = status;
    return false;
  }

 private:
  fs::path block_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Sets up a container with its header.json, so the listed image counts as ours and the checks get
// as far as the helper itself.
class HelperKill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.productFolder() / "h.kavri/container.sparsebundle");
    test::writeText(home.productFolder() / "h.kavri/header.json", "{}");
  }
  // Describes one image that passes the checks as long as the arguments fit. Without a helper the
  // key is left out altogether, as opposed to being listed with a bad value.
  std::string listing(const std::optional<std::int32_t> helper, const std::string& device,
                      std::uint32_t owner = ::getuid()) const {
    std::string image = "<dict><key>image-path</key><string>" +
                        (home.productFolder() / "h.kavri/container.sparsebundle").string() + "</string>";
    if (helper) image += "<key>hdid-pid</key><integer>" + std::to_string(*helper) + "</integer>";
    image += "<key>diskimages2</key><false/><key>owner-uid</key><integer>" + std::to_string(owner) +
             "</integer><key>system-entities</key><array><dict><key>dev-entry</key><string>" + device +
             "</string></dict></array></dict>";
    return test::plistDoc("<dict><key>images</key><array>" + image + "</array></dict>");
  }

  test::IsolatedHome home;
  test::FakeTools tools;
};

TEST_F(HelperKill, EndedHelperLeavesTheMarkerEvenWhenTheDeviceStays) {
  FakeHelper helper(tools);
  // A node that never goes away.
  tools.respond("hdiutil", listing(helper.pid(), "/dev/null"));
  // The return value tells whether the device went away, not whether the helper was ended.
  // /dev/null stays, so the wait runs out after 0.05 seconds and gives false.
  EXPECT_FALSE(DetachFallback::killImageHelper("/dev/null", {}, 0.05));
  const int status = helper.wait();
  // The helper must have died from the kill signal and not have ended by itself.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(ForcedEjectMarker::isSet());
}

TEST_F(HelperKill, ResolvedOnceTheDeviceAndTheImageAreGone) {
  FakeHelper helper(tools);
  // An unbound loop device counts as gone; the listing after the kill no
  // longer holds the image.
  tools.respond("hdiutil", listing(helper.pid(), "/dev/loop987654"), "", 0, 1);
  // The helper is looked up twice before it is signalled, so the first two calls still list it.
  // Later calls get the empty list below, which shows the image gone.
  tools.respond("hdiutil", listing(helper.pid(), "/dev/loop987654"), "", 0, 2);
  tools.respond("hdiutil", test::plistDoc("<dict><key>images</key><array/></dict>"));
  // The 30 seconds are only an upper limit; the call returns once both the device and the image
  // are gone.
  EXPECT_TRUE(DetachFallback::killImageHelper("/dev/loop987654", {}, 30.0));
  EXPECT_TRUE(WIFSIGNALED(helper.wait()));
  EXPECT_TRUE(ForcedEjectMarker::isSet());
  EXPECT_EQ(tools.calls("hdiutil").at(0).args, (std::vector<std::string>{"info", "-plist"}));
}

TEST_F(HelperKill, HelperFailingACheckIsNeverSignalled) {
  FakeHelper helper(tools);
  struct Case {
    const char* name;
    std::string firstListing, secondListing;
    int listingStatus;
  };
  // Each case breaks one condition. In the third, both listings are fine on their own but name
  // different helpers, so the second look must stop the signal. In the last, the tool itself fails
  // with status 1.
  const std::vector<Case> cases{
      {"another user's attachment", listing(helper.pid(), "/dev/loop987654", ::getuid() + 1),
       listing(helper.pid(), "/dev/loop987654", ::getuid() + 1), 0},
      {"no helper id listed", listing(std::nullopt, "/dev/loop987654"), listing(std::nullopt, "/dev/loop987654"), 0},
      {"helper changed between listings", listing(helper.pid(), "/dev/loop987654"),
       listing(helper.pid() + 1, "/dev/loop987654"), 0},
      {"device not listed", listing(helper.pid(), "/dev/loop1"), listing(helper.pid(), "/dev/loop1"), 0},
      {"listing fails", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same helper process serves all the cases, so only the scripted answers are cleared
    // between them.
    tools.reset();
    tools.respond("hdiutil", c.firstListing, "", c.listingStatus, 1);
    tools.respond("hdiutil", c.secondListing, "", c.listingStatus);
    EXPECT_FALSE(DetachFallback::killImageHelper("/dev/loop987654", {}, 0.05));
    // Checked next to the marker, because a signal sent in one case would also spoil the cases
    // after it.
    EXPECT_TRUE(helper.running());
    EXPECT_FALSE(ForcedEjectMarker::isSet());
  }
}

}  // namespace
}  // namespace kavri
