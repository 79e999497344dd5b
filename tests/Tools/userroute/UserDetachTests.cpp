// Detaching a desktop user's drive when things stand in the way: the user's
// own programs holding it, a helper killed under it, a helper stopped. Every
// detach here ends within a bound, leaves nothing mounted or looped, and the
// disk service keeps answering.
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <map>

#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

class UdisksRouteDetach : public UserToolsTest {
 protected:
  // A new drive of the owner's, attached, with a file written durably.
  void attachWithFile(const std::string& volumeName) {
    bundle_ = create(volumeName, volumeName);
    ASSERT_FALSE(HasFailure());
    drive_ = attach(owner_, bundle_);
    ASSERT_FALSE(HasFailure());
    const auto wrote = writeAs(owner_, drive_.mountPoint / "kept.bin", kept_, true);
    ASSERT_TRUE(wrote.ok) << wrote.text;
    const auto listing = info(owner_);
    ASSERT_EQ(listing.size(), 1u);
    helper_ = listing[0].helperPid;
  }

  // Attached again for writing, the drive holds each file as written.
  void expectOnReattach(const std::map<std::string, std::string>& files) {
    const auto again = attach(owner_, bundle_);
    ASSERT_FALSE(HasFailure());
    for (const auto& [name, content] : files) {
      const auto read = readAs(owner_, again.mountPoint / name);
      EXPECT_TRUE(read.ok && read.text == content) << name << ": " << (read.ok ? "changed" : read.text);
    }
    const auto detached = detach(owner_, again.device);
    EXPECT_EQ(detached.status, 0) << detached.err;
  }

  const std::string kept_ = pattern(1 << 20, 9);
  std::filesystem::path bundle_;
  UserDrive drive_;
  long helper_ = 0;
};

TEST_F(UdisksRouteDetach, ForcedDetachEndsTheUsersHoldersWhereANormalOneIsBusy) {
  ASSERT_NO_FATAL_FAILURE(attachWithFile("KVRHELD"));
  const auto where = drive_.mountPoint;

  const struct {
    const char* what;
    const char* script;
  } kinds[] = {
      {"working folder in the drive", "cd \"$1\" && exec sleep 1000"},
      {"deaf to SIGTERM", "cd \"$1\" && trap '' TERM && while :; do sleep 1; done"},
      {"a file open", "exec 3<\"$1/kept.bin\"; cd / && exec sleep 1000"},
  };
  std::vector<pid_t> holders;
  for (const auto& kind : kinds) holders.push_back(holder(owner_, kind.script, where.string()));
  ASSERT_TRUE(eventually([&] { return worksIn(holders[0], where) && worksIn(holders[1], where); }));
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(holders[2]) + "/fd/3", error) == where / "kept.bin";
  }));

  const auto normal = detach(owner_, drive_.device);
  EXPECT_NE(normal.status, 0);
  EXPECT_NE(lowercase(normal.err).find("resource busy"), std::string::npos) << normal.err;
  EXPECT_TRUE(mountedAt(where));
  EXPECT_EQ(info(owner_).size(), 1u);

  // Written but never synced: the forced detach writes it back before it
  // lets go of the drive.
  const auto late = pattern(3 << 20, 4);
  ASSERT_TRUE(writeAs(owner_, where / "late.bin", late, false).ok);
  const auto forced = detach(owner_, drive_.device, true);
  EXPECT_EQ(forced.status, 0) << forced.err;
  for (std::size_t i = 0; i < holders.size(); ++i)
    EXPECT_TRUE(endsWithin(holders[i], 60s)) << kinds[i].what << ": holder " << holders[i] << " still runs";
  expectGone(drive_, helper_);

  expectOnReattach({{"kept.bin", kept_}, {"late.bin", late}});
}

TEST_F(UdisksRouteDetach, AReadOnlyAttachOpensADriveLeftUncleanByAKilledHelper) {
  ASSERT_NO_FATAL_FAILURE(attachWithFile("KVRDIRTY"));
  ASSERT_EQ(::kill(static_cast<pid_t>(helper_), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !processRuns(helper_); }));

  const auto forced = detach(owner_, drive_.device, true);
  EXPECT_EQ(forced.status, 0) << forced.err;
  expectGone(drive_, helper_);

  const auto readOnly = attach(owner_, bundle_, {"-readonly"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(mountedAt(readOnly.mountPoint)) << readOnly.result.out;
  // The killed helper left the fsync's log behind, unreplayed: a read-only
  // device cannot replay it.
  const auto super = runCommand("/usr/bin/btrfs", {"inspect-internal", "dump-super", readOnly.device});
  EXPECT_EQ(super.out.find("log_root\t\t0\n"), std::string::npos) << super.out;
  EXPECT_NE(super.out.find("log_root\t"), std::string::npos) << super.out;
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(readOnly.mountPoint.c_str(), &volume), 0);
  EXPECT_TRUE(volume.f_flag & ST_RDONLY);
  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].writeable, std::optional<bool>(false));
  const auto written = writeAs(owner_, readOnly.mountPoint / "new.bin", "x", false);
  EXPECT_FALSE(written.ok);
  EXPECT_NE(written.text.find("Read-only"), std::string::npos) << written.text;
  const auto readOnlyDetach = detach(owner_, readOnly.device);
  EXPECT_EQ(readOnlyDetach.status, 0) << readOnlyDetach.err;
  EXPECT_FALSE(mountedAt(readOnly.mountPoint));

  // Written durably before the helper died: there once the drive is
  // attached for writing again.
  expectOnReattach({{"kept.bin", kept_}});
}

TEST_F(UdisksRouteDetach, ForcedDetachOfAStoppedHelperEndsInTimeAndLeavesTheServiceAnswering) {
  ASSERT_NO_FATAL_FAILURE(attachWithFile("KVRSTOP"));
  ASSERT_EQ(::kill(static_cast<pid_t>(helper_), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return processState(helper_) == 'T'; }));

  // A generous guard: the detach takes seconds when nothing hangs.
  const auto started = std::chrono::steady_clock::now();
  const auto forced = detach(owner_, drive_.device, true);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_LT(took, 120s) << "the forced detach took "
                        << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  expectGone(drive_, helper_);
  EXPECT_TRUE(eventually([] {
    for (const auto& tool : toolsNow())
      if (tool.state == 'D') return false;
    return true;
  }));

  // Another client of the service is answered promptly.
  const auto asked = std::chrono::steady_clock::now();
  const auto objects = runAs(other_, [] {
    const auto result = runCommand("/usr/bin/dbus-send",
                                   {"--system", "--print-reply", "--reply-timeout=5000", "--dest=org.freedesktop.UDisks2",
                                    "/org/freedesktop/UDisks2", "org.freedesktop.DBus.ObjectManager.GetManagedObjects"});
    if (result.status != 0) throw std::runtime_error(result.message());
    return std::string();
  });
  EXPECT_TRUE(objects.ok) << objects.text;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);

  // What had reached the bands is there on the next attach.
  expectOnReattach({{"kept.bin", kept_}});
}

}  // namespace
