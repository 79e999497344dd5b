/*
 * Checks how leftover volumes are chosen for ejecting and how the cleanup loop paces itself.
 * Hand-built property-list listings go straight to the target selection, or come back from a fake
 * hdiutil while the loop runs. In the loop tests, hooks record sleeps and detaches instead of
 * performing them, so pauses of up to thirty seconds cost no real time and an image goes away only
 * when the next faked listing omits it. The remaining tests cover the shared folder rules, the
 * header that makes a folder a vault container, and the lock query, which needs a second process
 * to hold the lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "TestSupport.hpp"
#include "VolumeKit/DecoyVaultStore.hpp"
#include "VolumeKit/GuardCleanup.hpp"
#include "VolumeKit/VaultContainer.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using test::plistDoc;

// An image of the listing, attached by owner (this test's user unless told;
// absent: a listing without the key).
std::string image(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entities,
                  std::optional<std::uint32_t> owner = ::getuid()) {
  // Nothing is escaped here, so a path holding characters such as & or < would break the XML.
  std::string xml = "<dict><key>image-path</key><string>" + path + "</string>";
  if (owner) xml += "<key>owner-uid</key><integer>" + std::to_string(*owner) + "</integer>";
  xml += "<key>system-entities</key><array>";
  for (const auto& [dev, mount] : entities) {
    xml += "<dict>";
    // An empty device or mount point leaves its key out altogether, so {"/dev/loop2", ""} becomes
    // an entity with a device and no mount-point key.
    if (!dev.empty()) xml += "<key>dev-entry</key><string>" + dev + "</string>";
    if (!mount.empty()) xml += "<key>mount-point</key><string>" + mount + "</string>";
    xml += "</dict>";
  }
  return xml + "</array></dict>";
}

std::string listing(const std::vector<std::string>& images) {
  std::string xml = "<dict><key>images</key><array>";
  for (const auto& i : images) xml += i;
  return plistDoc(xml + "</array></dict>");
}

TEST(SharedPathsTest, FoldersFollowTheBaseDirectoryRules) {
  test::IsolatedHome home;
  EXPECT_EQ(GuardCleanup::lockURL(), home.productFolder() / ".kavri-guard.lock");
  EXPECT_EQ(GuardCleanup::appInstanceLockURL(), home.productFolder() / ".kavri-single-instance.lock");
  EXPECT_EQ(GuardCleanup::lockURL().parent_path(), GuardCleanup::appInstanceLockURL().parent_path());
  EXPECT_EQ(DecoyVaultStore::wrapperRoot(), home.wrapperRoot());

  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);  // ignored: not absolute
  // With XDG_DATA_HOME unset and XDG_CACHE_HOME relative, each folder falls back to its default
  // below the home directory.
  EXPECT_EQ(SharedPaths::productFolder(), home.home() / ".local/share/Kavri");
  EXPECT_EQ(SharedPaths::temporaryFolder(), home.home() / ".cache/Kavri");
}

TEST(SharedPathsTest, VaultContainerNeedsItsHeaderBeside) {
  test::TempDir dir;
  const fs::path drive = dir.path() / "d.kavri";
  fs::create_directories(drive / "container.sparsebundle");
  EXPECT_FALSE(VaultContainer::isVaultContainer(drive / "container.sparsebundle"));
  // A backup header alone does not count; the answer turns true only once header.json itself
  // exists.
  test::writeText(drive / "header.json.bak", "{}");
  EXPECT_FALSE(VaultContainer::isVaultContainer(drive / "container.sparsebundle"));
  test::writeText(drive / "header.json", "{}");
  EXPECT_TRUE(VaultContainer::isVaultContainer(drive / "container.sparsebundle"));
  // A trailing slash leaves a std::filesystem path with an empty filename, so a plain comparison
  // of the last component would miss this container.
  EXPECT_TRUE(VaultContainer::isVaultContainer((drive / "container.sparsebundle").string() + "/"));
  EXPECT_FALSE(VaultContainer::isVaultContainer(drive / "other.sparsebundle"));
  EXPECT_FALSE(VaultContainer::isVaultContainer(drive / "header.json"));
}

TEST(DetachTargets, OnlyOurImagesWithTheirWholeDisk) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "real/.qm-mnt");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "tmp");
  const fs::path root = dir.path() / "tmp/.qm-mnt";  // reached through a link
  const fs::path drive = dir.path() / "d.kavri";
  fs::create_directories(drive);
  test::writeText(drive / "header.json", "{}");
  // Listed under its real folder while root goes through the link, so the two match only once
  // links are resolved.
  const std::string wrapper = (dir.path() / "real/.qm-mnt/A.sparsebundle").string();

  // Of the six images only the first two qualify. The third has no header beside it, the fourth
  // lies outside root and is no vault container, the fifth is below root but has no device to
  // eject, and the sixth sits in .qm-mntX, which shares root's name only as a text prefix.
  const auto bytes = test::bytesOf(listing({
      image(wrapper, {{"/dev/loop2p1", "/m/w"}, {"/dev/loop2", ""}, {"/dev/loop2p2", ""}}),
      image((drive / "container.sparsebundle").string(), {{"/dev/loop3", ""}, {"/dev/loop4", "/m/d"}}),
      image((dir.path() / "nohdr.kavri/container.sparsebundle").string(), {{"/dev/loop5", "/m/n"}}),
      image("/srv/other.sparsebundle", {{"/dev/loop6", "/m/o"}}),
      image((dir.path() / "tmp/.qm-mnt/B.sparsebundle").string(), {{"", "/m/b"}}),
      image((dir.path() / "tmp/.qm-mntX/C.sparsebundle").string(), {{"/dev/loop7", ""}}),
  }));
  const std::uint32_t me = ::getuid();
  const auto found = GuardCleanup::detachTargets(bytes, root, me);
  ASSERT_EQ(found.size(), 2u);
  // The target is the whole disk loop2, although its partition loop2p1 is listed first; the mount
  // keeps the partition as its own device.
  EXPECT_EQ(found[0], (GuardCleanup::Target{"/dev/loop2", {{"/m/w", std::string("/dev/loop2p1")}}}));
  EXPECT_EQ(found[1], (GuardCleanup::Target{"/dev/loop3", {{"/m/d", std::string("/dev/loop4")}}}));
  EXPECT_EQ(GuardCleanup::targets(bytes, root, me), (std::vector<std::string>{"/dev/loop2", "/dev/loop3"}));
  // The predicate decides on vault containers only: answering false drops the drive on loop3,
  // while the wrapper on loop2 still qualifies by its folder.
  EXPECT_EQ(GuardCleanup::targets(bytes, root, me, [](const fs::path&) { return false; }),
            (std::vector<std::string>{"/dev/loop2"}));
  // A listing that cannot be parsed gives no targets rather than an error.
  EXPECT_TRUE(GuardCleanup::targets(test::bytesOf("junk"), root, me).empty());
}

// The tools run as root and list every user's images: another user's drive or
// wrapper, and one whose owner is unknown, are never ours to eject.
TEST(DetachTargets, OnlyImagesAttachedByTheGivenUser) {
  test::TempDir dir;
  const fs::path root = dir.path() / ".qm-mnt";
  fs::create_directories(root);
  std::vector<std::string> images;
  const std::uint32_t owners[] = {1000, 1001, 0};
  // Each owner gets one drive and one wrapper, told apart by device: i = 1 gives user 1001 the
  // devices loop11 and loop21.
  for (std::size_t i = 0; i < 3; ++i) {
    const fs::path drive = dir.path() / ("d" + std::to_string(i) + ".kavri");
    fs::create_directories(drive);
    test::writeText(drive / "header.json", "{}");
    const std::string n = std::to_string(i);
    images.push_back(image((drive / "container.sparsebundle").string(), {{"/dev/loop1" + n, ""}}, owners[i]));
    images.push_back(image((root / ("W" + n + ".sparsebundle")).string(), {{"/dev/loop2" + n, ""}}, owners[i]));
  }
  const fs::path unowned = dir.path() / "u.kavri";
  fs::create_directories(unowned);
  test::writeText(unowned / "header.json", "{}");
  // Its device, loop30, is in no expected list below, user 0's included: a missing owner is not
  // read as 0.
  images.push_back(image((unowned / "container.sparsebundle").string(), {{"/dev/loop30", ""}}, std::nullopt));
  const auto bytes = test::bytesOf(listing(images));

  const struct {
    std::uint32_t user;
    std::vector<std::string> devices;
  } cases[] = {
      {1000, {"/dev/loop10", "/dev/loop20"}},
      {1001, {"/dev/loop11", "/dev/loop21"}},
      {0, {"/dev/loop12", "/dev/loop22"}},
      {4242, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GuardCleanup::targets(bytes, root, c.user), c.devices) << c.user;
}

class GuardRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.productFolder() / "d.kavri");
    test::writeText(home.productFolder() / "d.kavri/header.json", "{}");
    // A leftover below the wrapper root, so the tests can see that the final cleanup removes the
    // folder with its contents.
    fs::create_directories(home.wrapperRoot() / "STALE.sparsebundle");
    attached = listing({image((home.productFolder() / "d.kavri/container.sparsebundle").string(),
                              {{"/dev/loop3", ""}, {"/dev/loop3p1", "/m/d"}})});
    hooks.sleep = [this](double seconds) { slept.push_back(seconds); };
    hooks.detach = [this](const GuardCleanup::Target& target) { detached.push_back(target.device); };
  }
  // Seconds slept between each pair of listings.
  std::vector<double> pauses() const {
    // Adds up slices until they reach the next step of the expected schedule, then records the
    // total and starts again: four slices of 0.25 make the 1, eight more the 2. A remainder that
    // reaches no step is left out.
    std::vector<double> result;
    double sum = 0;
    for (double s : slept) {
      sum += s;
      // Each step doubles the last recorded total up to a cap: after 16 comes min(32, 30) = 30.
      const double step = result.empty() ? 1.0 : std::min(result.back() * 2, 30.0);
      // The small tolerance keeps rounding in the sum from pushing a finished step into the next
      // one.
      if (sum >= step - 1e-9) {
        result.push_back(sum);
        sum = 0;
      }
    }
    return result;
  }

  test::IsolatedHome home;
  test::FakeTools tools;
  std::string attached;
  GuardCleanup::Hooks hooks;
  std::vector<double> slept;
  std::vector<std::string> detached;
};

// Sleep slices summed up to each listing that follows them.
std::vector<double> sums(const std::vector<double>& slices) {
  // No slices give an empty vector, not a single 0, so a run that never slept differs from one
  // whose sleeps add up to nothing.
  double sum = 0;
  for (double s : slices) sum += s;
  return slices.empty() ? std::vector<double>{} : std::vector<double>{sum};
}

TEST_F(GuardRun, NothingAttachedStopsAtTheSecondEmptyListingAndCleansUp) {
  tools.respond("hdiutil", listing({}));
  int asked = 0;
  GuardCleanup::run([&] { return ++asked, true; }, hooks);
  // One empty listing does not end the run, because an attach may still be under way; the second
  // one does.
  EXPECT_EQ(tools.calls("hdiutil").size(), 2u);
  EXPECT_EQ(sums(slept), std::vector<double>{GuardCleanup::emptyRecheckDelay});
  for (double s : slept) EXPECT_LE(s, 0.25);
  EXPECT_TRUE(detached.empty());
  EXPECT_FALSE(fs::exists(home.wrapperRoot()));
  ASSERT_EQ(tools.calls("qlmanage").size(), 1u);
  EXPECT_EQ(tools.calls("qlmanage")[0].args, (std::vector<std::string>{"-r", "cache"}));
}

TEST_F(GuardRun, DetachThatSucceedsEndsAfterOnePassAndOneRecheck) {
  // The first listing shows the image and the later ones are empty, which makes three: one to
  // detach from, one empty, one recheck.
  tools.respond("hdiutil", attached, "", 0, 1);
  tools.respond("hdiutil", listing({}));
  int asked = 0;
  GuardCleanup::run([&] { return ++asked, true; }, hooks);
  EXPECT_EQ(detached, (std::vector<std::string>{"/dev/loop3"}));
  EXPECT_EQ(tools.calls("hdiutil").size(), 3u);
  // The whole sleep is one recheck delay, so a detach that worked adds no pause of its own.
  EXPECT_EQ(sums(slept), std::vector<double>{GuardCleanup::emptyRecheckDelay});
}

// The application went while an unlock was attaching: the listing is empty
// at first, and the image appears a moment later. It is detached too.
TEST_F(GuardRun, AnImageAttachedAfterTheFirstEmptyListingIsDetached) {
  tools.respond("hdiutil", listing({}), "", 0, 1);
  tools.respond("hdiutil", attached, "", 0, 2);
  tools.respond("hdiutil", listing({}));
  GuardCleanup::run([] { return true; }, hooks);
  EXPECT_EQ(detached, (std::vector<std::string>{"/dev/loop3"}));
  // Finding the image starts the count of empty listings afresh: empty, attached, then two empty
  // ones in a row.
  EXPECT_EQ(tools.calls("hdiutil").size(), 4u);
}

TEST_F(GuardRun, PausesDoubleUpToThirtySeconds) {
  tools.respond("hdiutil", attached);
  int passes = 0;
  // A copy, because the new detach hook calls the recording one in hooks; replacing that one in
  // place would make it call itself.
  GuardCleanup::Hooks counting = hooks;
  counting.detach = [&](const GuardCleanup::Target& t) {
    ++passes;
    hooks.detach(t);
  };
  // Keep going until the eighth pass has been made.
  GuardCleanup::run([&] { return passes < 8; }, counting);
  // Eight passes have seven pauses between them; the stop request after the eighth pass comes
  // before another full pause.
  EXPECT_EQ(pauses(), (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
  for (double s : slept) EXPECT_LE(s, 0.25);
  EXPECT_EQ(detached.size(), 8u);
  // Cleanup runs on a requested stop too, even though the image is still listed.
  EXPECT_FALSE(fs::exists(home.wrapperRoot()));
}

TEST_F(GuardRun, FailedListingsPauseWithoutDetachingAndStopRequestsAreSeenWithinASlice) {
  tools.respond("hdiutil", "", "listing failed", 1);
  int asked = 0;
  // Two answers of true and then false: the pause ends after two slices, half a second in, and no
  // second listing is made.
  GuardCleanup::run([&] { return ++asked < 3; }, hooks);
  // A failed listing is not taken for an empty one, which would have led to a recheck and a second
  // listing.
  EXPECT_TRUE(detached.empty());
  EXPECT_EQ(slept, (std::vector<double>{0.25, 0.25}));
  EXPECT_EQ(tools.calls("hdiutil").size(), 1u);
  EXPECT_EQ(tools.calls("qlmanage").size(), 1u);
}

// The first two are fcntl record locks, the last a flock lock; on Linux the two families do not
// see each other on a local file.
enum class LockKind { writeRecord, readRecord, flockExclusive };

// Another process holding a lock on the file until released.
test::HeldChild holdLock(const fs::path& file, LockKind kind) {
  return test::HeldChild([&] {
    // The descriptor stays open on purpose: closing any descriptor of the file would drop the
    // process's record locks on it. O_RDWR serves both kinds, as a read lock needs read access and
    // a write lock write access.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Zeroed start and length, counted from SEEK_SET, cover the whole file however far it grows.
    struct flock lock {};
    lock.l_type = kind == LockKind::readRecord ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    // Neither call waits, so a conflict comes back as a failed child instead of a hanging test.
    return kind == LockKind::flockExclusive ? ::flock(fd, LOCK_EX | LOCK_NB) == 0 : ::fcntl(fd, F_SETLK, &lock) == 0;
  });
}

TEST(AppIsRunning, SeesOnlyOtherProcessesRecordLocks) {
  test::TempDir dir;
  const fs::path file = dir.path() / ".kavri-single-instance.lock";
  EXPECT_FALSE(GuardCleanup::appIsRunning(file));
  test::writeText(file, "");
  // The file outlives the application, so its existence alone must not count as running.
  EXPECT_FALSE(GuardCleanup::appIsRunning(file));
  {
    auto holder = holdLock(file, LockKind::writeRecord);
    ASSERT_TRUE(holder.succeeded());
    EXPECT_TRUE(GuardCleanup::appIsRunning(file));
  }
  EXPECT_FALSE(GuardCleanup::appIsRunning(file));
  {
    // A read lock conflicts only with a write lock, so the query has to ask about a write lock to
    // notice this holder.
    auto holder = holdLock(file, LockKind::readRecord);
    ASSERT_TRUE(holder.succeeded());
    EXPECT_TRUE(GuardCleanup::appIsRunning(file));
  }
  {
    // The other lock family is invisible to the query.
    auto holder = holdLock(file, LockKind::flockExclusive);
    // Without this check the false below could simply mean that the lock was never taken.
    ASSERT_TRUE(holder.succeeded());
    EXPECT_FALSE(GuardCleanup::appIsRunning(file));
  }
}

TEST(AppIsRunning, OnlyTheAskingProcessHoldingItAnswersFalse) {
  test::TempDir dir;
  const fs::path file = dir.path() / ".kavri-single-instance.lock";
  // A process's own record locks never conflict with its own query, so the child both holds the
  // lock and asks. Its exit code carries the result: 0 for the expected false, 1 for true, 2 if
  // the lock could not be taken. It leaves through _exit, so it does not run the test program's
  // exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(2);
    ::_exit(GuardCleanup::appIsRunning(file) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended normally, not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kavri
