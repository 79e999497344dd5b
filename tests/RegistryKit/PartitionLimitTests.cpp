// The real-container limit: what each outcome of the resize leaves in the
// settings and shows the user, with the disk tools replaced by scripts.
#include <gtest/gtest.h>

#include "FenwardenCore/DecoyVault.hpp"
#include "RegistryKit/DecoyTestSupport.hpp"
#include "RegistryKit/PartitionLimitFlow.hpp"

using namespace kavri;
using namespace kavri::test;
namespace fs = std::filesystem;

namespace {

using Kind = ContainerLimit::Failure::Kind;

// Runs the registry's container limit on one unlocked drive, with the disk tools replaced by
// functions a test can swap. A test calls script to choose where the container ends and how a
// resize turns out, then enforce to run the flow until it settles. The result is read from two
// per-drive flags in the settings, the alerts shown and the number of resizes tried. The drive has
// to be unlocked before a run, which SetUp arranges, because a locked one gets no resize.
class PartitionLimit : public DecoyTest {
 protected:
  void SetUp() override {
    DecoyTest::SetUp();
    auto& tools = rig.parts.containerTools;
    // The tools call through the members at the time of use, so script can change the outcome
    // between runs without touching the registry. Both members are empty until script is called,
    // and calling an empty std::function throws.
    tools.extent = [this](const std::string& on) { return extentFn(on); };
    tools.enforce = [this](const std::string& on, std::int64_t end) { return enforceFn(on, end); };
    tools.readOnly = [this](const fs::path&) { return std::optional<bool>(readOnly); };
    startWithPINDrive();
    id = rig.item(0)->id;
    // No unlock is run here: the attached volume and the drive's state are set by hand and must
    // agree, both with the same mount that enforce passes on.
    rig.volumes->setAttached(rig.item(0)->layout.containerURL(), mount);
    rig.item(0)->state.set(VaultState::Unlocked{mount});
  }
  // The container ends at `end` and the resize ends with `failure`, if any.
  void script(std::int64_t end, std::optional<Kind> failure) {
    // The last value is a length counted from the start at 1048576, so start plus length gives
    // exactly `end`.
    extentFn = [end](const std::string&) { return ContainerLimit::Extent{"disk9s2", 1048576, end - 1048576}; };
    enforceFn = [this, failure](const std::string&, std::int64_t limit) {
      // Counted before the outcome is chosen, so a resize that throws is counted as well.
      ++resizes;
      // A resize that works reports a container ending exactly at the limit it was given.
      if (!failure) return ContainerLimit::Extent{"disk9s2", 1048576, limit - 1048576};
      switch (*failure) {
        case Kind::limitBeforeStart:
          throw ContainerLimit::Failure::limitBeforeStart();
        case Kind::notEnoughSpace:
          throw ContainerLimit::Failure::notEnoughSpace();
        case Kind::stillTooLarge:
          throw ContainerLimit::Failure::stillTooLarge();
        default:
          throw ContainerLimit::Failure::resizeFailed("no");
      }
    };
  }
  // The completion has to be called whatever the outcome, and before this returns, since it writes
  // to a local variable.
  void enforce(bool interactive) {
    bool done = false;
    rig.registry->enforceRealPartitionLimit(rig.item(0), mount, interactive, [&] { done = true; });
    rig.settle();
    ASSERT_TRUE(done);
  }
  bool limited() { return rig.settings->boolean(std::string(VaultRegistry::realPartitionLimitedKey) + id, false); }
  bool failed() { return rig.settings->boolean(std::string(VaultRegistry::realPartitionLimitFailedKey) + id, false); }
  std::vector<std::string> alertTitles() {
    std::vector<std::string> out;
    for (const auto& a : rig.ui->alerts()) out.push_back(a.title);
    return out;
  }

  std::function<ContainerLimit::Extent(const std::string&)> extentFn;
  std::function<ContainerLimit::Extent(const std::string&, std::int64_t)> enforceFn;
  bool readOnly = false;
  std::string id;
  MountPoint mount{"/media/test/Work", std::nullopt};
  // Atomic so that the count holds even if the tool is called off the test's own thread.
  std::atomic<int> resizes{0};
  // The optional is read without a check, so the fixture's drive needs an image large enough to
  // have a limit.
  std::int64_t limitEnd() { return *VaultRegistry::partitionLimitEnd(id, rig.item(0)->layout.containerURL()); }
};

TEST(PartitionLimitEnd, ImagesWithoutARegionHaveNoLimit) {
  TempDir dir;
  const fs::path bundle = dir.path() / "container.sparsebundle";
  // At 2842 bands the image has no limit, while the same bundle rewritten with 32000 bands has
  // one.
  writeInfoPlist(bundle, bandSize8M, 2842 * bandSize8M);
  EXPECT_FALSE(VaultRegistry::partitionLimitEnd("a-drive", bundle));
  writeInfoPlist(bundle, bandSize8M, 32000 * bandSize8M);
  const auto start = DecoyVault::bandStart("a-drive", 32000, 1280);
  // The limit is a byte offset: the start band worked out for this id times the band size.
  EXPECT_EQ(VaultRegistry::partitionLimitEnd("a-drive", bundle), std::optional(bandSize8M * *start));
  EXPECT_FALSE(VaultRegistry::partitionLimitEnd("a-drive", dir.path() / "missing.sparsebundle"));
}

TEST_F(PartitionLimit, AContainerThatAlreadyEndsInTimeIsMarkedWithoutAResize) {
  // Ending exactly at the limit already counts as in time.
  script(limitEnd(), std::nullopt);
  enforce(true);
  EXPECT_TRUE(limited());
  EXPECT_EQ(resizes, 0);
  EXPECT_TRUE(alertTitles().empty());
  // Marked, it is never looked at again.
  script(limitEnd() + bandSize8M, std::nullopt);
  // The container now ends one band too late, so a resize would follow if the mark did not stop
  // the run first.
  enforce(true);
  EXPECT_EQ(resizes, 0);
}

TEST_F(PartitionLimit, AShrinkTellsAUserWithADecoyPasswordOnlyOnAnInteractiveUnlock) {
  rig.registry->recordDecoyPassword(id, std::nullopt, true, {});
  script(limitEnd() + 50 * bandSize8M, std::nullopt);
  enforce(false);
  EXPECT_TRUE(limited());
  EXPECT_EQ(resizes, 1);
  EXPECT_TRUE(alertTitles().empty());
  // The first run marked the drive, and a marked drive is skipped. Without clearing the mark, the
  // interactive run would end early and show no alert.
  rig.registry->clearPartitionLimitFlags(id);
  enforce(true);
  EXPECT_EQ(alertTitles(), std::vector<std::string>{"Finish updating your decoy drive"});
}

TEST_F(PartitionLimit, TooFullIsRecordedAndShownOnceOtherFailuresChangeNothing) {
  rig.registry->recordDecoyPassword(id, std::nullopt, true, {});
  for (Kind kind : {Kind::stillTooLarge, Kind::resizeFailed, Kind::unreadable}) {
    script(limitEnd() + bandSize8M, kind);
    enforce(true);
    // With neither flag set the drive stays open to another try, which lets every pass of this
    // loop start from the same state.
    EXPECT_FALSE(limited());
    EXPECT_FALSE(failed());
  }
  script(limitEnd() + bandSize8M, Kind::notEnoughSpace);
  enforce(true);
  EXPECT_TRUE(failed());
  // The drive is already recorded as failed, so after this second failure the list still holds a
  // single title.
  script(limitEnd() + bandSize8M, Kind::limitBeforeStart);
  enforce(true);
  EXPECT_EQ(alertTitles(), std::vector<std::string>{"Decoy drive unavailable"});
  // A container that now ends in time marks the drive and also takes back the recorded failure.
  script(limitEnd(), std::nullopt);
  enforce(true);
  EXPECT_TRUE(limited());
  EXPECT_FALSE(failed());
}

TEST_F(PartitionLimit, AReadOnlyVolumeIsLeftAlone) {
  readOnly = true;
  script(limitEnd() + bandSize8M, std::nullopt);
  enforce(true);
  EXPECT_EQ(resizes, 0);
  // The drive is not marked either, so a later run on a writable volume can still do the resize.
  EXPECT_FALSE(limited());
  EXPECT_FALSE(rig.registry->partitionLimit().resizingAny());
}

TEST_F(PartitionLimit, AVolumeThatDoesNotComeBackIsReportedEjectedAndTheOutcomeKept) {
  script(limitEnd() + bandSize8M, std::nullopt);
  // The fake no longer has the volume attached, so the flow finds nothing to come back to after
  // the resize.
  rig.volumes->setAttached(rig.item(0)->layout.containerURL(), std::nullopt);
  bool done = false;
  rig.registry->enforceRealPartitionLimit(rig.item(0), mount, false, [&] { done = true; });
  // The wait runs on the fake clock, so time has to be moved by hand: at most 20 steps of 300 ms,
  // or 6 seconds. The bound makes a flow that never finishes fail instead of hang.
  for (int i = 0; i < 20 && !done; ++i) {
    rig.settle();
    EXPECT_TRUE(rig.registry->partitionLimit().resizing(id) || done);
    rig.clock->advance(std::chrono::milliseconds(300));
  }
  rig.settle();
  EXPECT_TRUE(done);
  // The resize itself worked, so the mark is kept although the volume stayed away.
  EXPECT_TRUE(limited());
  EXPECT_FALSE(rig.registry->partitionLimit().resizingAny());
}

// A second run for the same drive waits for the first and then finds the
// drive marked: one resize, not two.
TEST_F(PartitionLimit, RunsForOneDriveDoNotOverlap) {
  script(limitEnd() + bandSize8M, std::nullopt);
  int done = 0;
  // Both runs are asked for before anything settles, so the second arrives while the first is
  // still under way.
  rig.registry->enforceRealPartitionLimit(rig.item(0), mount, false, [&] { ++done; });
  rig.registry->enforceRealPartitionLimit(rig.item(0), mount, false, [&] { ++done; });
  rig.settle();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(resizes, 1);
}

// A locked drive is never resized: not when the run is asked for after the
// lock, nor when it waited for another run and the drive locked meanwhile.
TEST_F(PartitionLimit, ADriveLockedBeforeItsRunIsNeverResized) {
  script(limitEnd() + bandSize8M, Kind::stillTooLarge);  // the first run's resize fails: nothing marked
  struct Case {
    const char* name;
    int runs;  // the first asked while open, the rest queued behind it
    int resizes;
  };
  for (const Case& c : std::vector<Case>{{"asked after the lock", 0, 0}, {"queued behind a run", 1, 1}}) {
    SCOPED_TRACE(c.name);
    resizes = 0;
    // The case before left the drive locked, so each one opens it again.
    rig.item(0)->state.set(VaultState::Unlocked{mount});
    int done = 0;
    for (int i = 0; i < c.runs; ++i)
      rig.registry->enforceRealPartitionLimit(rig.item(0), mount, false, [&] { ++done; });
    rig.item(0)->state.set(VaultState::Locked{});
    rig.registry->enforceRealPartitionLimit(rig.item(0), mount, false, [&] { ++done; });
    rig.settle();
    // A skipped run still calls its completion. For the queued case that makes 1 + 1 = 2 calls but
    // only one resize, the one asked for while the drive was open.
    EXPECT_EQ(done, c.runs + 1);
    EXPECT_EQ(resizes, c.resizes);
    EXPECT_FALSE(limited());
    EXPECT_FALSE(rig.registry->partitionLimit().resizingAny());
  }
}

}  // namespace
