// A desktop user's drive whose bands lie on a disk that fills up, or whose
// folder stops taking writes: writes the full disk refuses wait for space
// for a while, so that space freed in time keeps them; the listing says so
// while they wait and once they failed; and every word of a detach holds:
// "free space, then eject again" only while that keeps the changes, else
// which changes are lost, that what was saved stays, and that open files
// may still be copied out first.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>

#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

const std::string kPassphrase = "pass-word";

// The drive's bands on a small file system of their own, so that what the
// drive takes in can outgrow the disk that holds it.
class UdisksRouteFullDisk : public UserToolsTest {
 protected:
  void SetUp() override {
    UserToolsTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    small_ = folder_ / "small";
    std::filesystem::create_directories(small_);
    ASSERT_EQ(::mount("kavri-small", small_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=48m,mode=0700"), 0)
        << std::strerror(errno);
    ASSERT_EQ(::chown(small_.c_str(), owner_.uid, owner_.gid), 0);
  }

  void TearDown() override {
    // The harness would count the small disk as left mounted; the helper
    // keeps its bands open on it until the harness takes the drive off.
    if (!small_.empty()) ::umount2(small_.c_str(), MNT_DETACH);
    UserToolsTest::TearDown();
  }

  std::uint64_t freeBytes() const {
    struct statvfs host {};
    if (::statvfs(small_.c_str(), &host) != 0) return 0;
    return static_cast<std::uint64_t>(host.f_bavail) * host.f_frsize;
  }

  // Takes what the small disk has left, as another program of the user's
  // would: the drive's next new bytes find no room.
  void fillUp() {
    kavri::UniqueFd filler(::open((small_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler) << std::strerror(errno);
    const auto free = freeBytes();
    ASSERT_EQ(::fallocate(filler.get(), 0, 0, static_cast<off_t>(free)), 0) << std::strerror(errno);
    EXPECT_LT(freeBytes(), 64u * 1024);
  }

  void freeUp() { std::filesystem::remove(small_ / "filler"); }

  // More than the small disk has left, written and closed but not synced:
  // the drive takes it into memory, the bands cannot.
  void overfill(const UserDrive& drive) {
    const auto wrote = writeAs(owner_, drive.mountPoint / "late.bin", pattern(freeBytes() + (16 << 20), 5), false);
    ASSERT_TRUE(wrote.ok) << wrote.text;
  }

  // The owner's listing of the drive's refused writes ("" while none).
  std::string listedTrouble() {
    const auto listing = info(owner_);
    return listing.size() == 1 ? listing[0].writeTrouble : "?";
  }

  // A forced detach ejects the drive and says what was lost, never busy.
  // Then nothing of the drive is left; the small disk, which the harness
  // would count as left mounted, goes first, once the helper is gone.
  void expectForcedEjectSaysWhatWasLost(const UserDrive& drive, long helper) {
    const auto forced = detach(owner_, drive.device, true);
    std::cout << "full disk: forced detach status " << forced.status << ": " << forced.out << forced.err << std::endl;
    EXPECT_EQ(forced.status, 74) << forced.out << forced.err;
    EXPECT_NE(forced.err.find("ejected, but the drive's last changes could not be written ("), std::string::npos)
        << forced.err;
    EXPECT_EQ(lowercase(forced.err).find("busy"), std::string::npos) << forced.err;
    EXPECT_TRUE(eventually([&] { return !processRuns(helper); }, 60s)) << "the helper still runs";
    EXPECT_EQ(::umount2(small_.c_str(), 0), 0) << std::strerror(errno);
    small_.clear();
    expectGone(drive, helper);
  }

  std::filesystem::path small_;
};

TEST_F(UdisksRouteFullDisk, AWriteTheFullDiskRefusesWaitsAndFreeingSpaceInTimeKeepsIt) {
  const auto bundle = create("small/full", "KVRFULL");
  ASSERT_FALSE(HasFailure());
  auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const auto before = pattern(1 << 20, 1);
  ASSERT_TRUE(writeAs(owner_, drive.mountPoint / "before.bin", before, true).ok);
  ASSERT_NO_FATAL_FAILURE(fillUp());

  // Synced while the disk is full: the sync waits, the listing says why.
  const auto late = pattern(8 << 20, 2);
  const auto began = std::chrono::steady_clock::now();
  auto writer = std::async(std::launch::async, [&] { return writeAs(owner_, drive.mountPoint / "late.bin", late, true); });
  const bool waiting = eventually([&] { return listedTrouble() == "waiting" || writer.wait_for(0s) == std::future_status::ready; }, 50s);
  EXPECT_TRUE(waiting);
  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].writeTrouble, "waiting");
  EXPECT_EQ(listing[0].writeTroubleError, "No space left on device");

  // A lock meanwhile is refused, in words that hold: freeing space keeps
  // the changes. The drive stays as it was.
  const auto refused = detach(owner_, drive.device);
  std::cout << "full disk, waiting: normal detach status " << refused.status << ": " << refused.err << std::endl;
  EXPECT_EQ(refused.status, 75) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("the disk that holds the drive is full"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("free space on that disk"), std::string::npos) << refused.err;
  EXPECT_TRUE(mountedAt(drive.mountPoint));

  freeUp();
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready) << "the sync still waits after space came";
  const auto synced = writer.get();
  EXPECT_TRUE(synced.ok) << synced.text;
  std::cout << "full disk, space freed in time: the sync waited "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms" << std::endl;
  EXPECT_TRUE(eventually([&] { return listedTrouble().empty(); }, 10s)) << listedTrouble();

  const auto normal = detach(owner_, drive.device);
  EXPECT_EQ(normal.status, 0) << normal.out << normal.err;
  drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const auto readBefore = readAs(owner_, drive.mountPoint / "before.bin");
  const auto readLate = readAs(owner_, drive.mountPoint / "late.bin");
  EXPECT_TRUE(readBefore.ok && readBefore.text == before) << readBefore.text.size();
  EXPECT_TRUE(readLate.ok && readLate.text == late) << readLate.ok << " " << readLate.text.size();
  std::cout << "full disk, space freed in time: verified " << before.size() + late.size() << " bytes" << std::endl;
  EXPECT_EQ(detach(owner_, drive.device).status, 0);
}

TEST_F(UdisksRouteFullDisk, WritesThatWaitedTheirTimeFailAndTheEjectSaysWhatIsLostNotToFreeSpace) {
  const auto bundle = create("small/full", "KVRFULL");
  ASSERT_FALSE(HasFailure());
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const auto kept = pattern(1 << 20, 3);
  ASSERT_TRUE(writeAs(owner_, drive.mountPoint / "kept.bin", kept, true).ok);
  ASSERT_NO_FATAL_FAILURE(overfill(drive));
  // The drive writes back in its own time; a sync of its file system makes
  // it now, and waits with the refused writes.
  auto syncer = std::async(std::launch::async, [&] {
    return runAs(owner_, [&] {
      kavri::UniqueFd volume(::open(drive.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (volume) ::syncfs(volume.get());
      return std::string();
    });
  });
  EXPECT_TRUE(eventually([&] { return !listedTrouble().empty(); }, 50s));
  // Past the wait, the writes fail and the listing says so.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return listedTrouble() == "failed"; }, 120s)) << listedTrouble();
  std::cout << "full disk: writes failed after " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s more" << std::endl;
  syncer.wait_for(60s);

  const auto normal = detach(owner_, drive.device);
  std::cout << "full disk, failed: normal detach status " << normal.status << ": " << normal.err << std::endl;
  EXPECT_EQ(normal.status, 74) << normal.out << normal.err;
  EXPECT_NE(normal.err.find("ran out of space at "), std::string::npos) << normal.err;
  EXPECT_NE(normal.err.find("are lost"), std::string::npos) << normal.err;
  EXPECT_NE(normal.err.find("what was saved before stays on the drive"), std::string::npos) << normal.err;
  EXPECT_NE(normal.err.find("Files still open on the drive may still be readable: copy them out first"),
            std::string::npos)
      << normal.err;
  EXPECT_EQ(normal.err.find("free space"), std::string::npos) << normal.err;
  EXPECT_TRUE(mountedAt(drive.mountPoint));
  // Only may: the file system answers EIO where it would need a block it
  // could not write and memory no longer holds the file's pages; what it
  // answers otherwise is what was saved.
  const auto readKept = readAs(owner_, drive.mountPoint / "kept.bin");
  std::cout << "full disk, failed: the saved file " << (readKept.ok ? "still reads" : readKept.text) << std::endl;
  if (readKept.ok)
    EXPECT_EQ(readKept.text, kept);
  else
    EXPECT_NE(readKept.text.find(std::strerror(EIO)), std::string::npos) << readKept.text;

  // Told once: the next eject takes the drive off and says what was lost.
  const auto again = detach(owner_, drive.device);
  std::cout << "full disk, failed: second detach status " << again.status << ": " << again.out << again.err << std::endl;
  EXPECT_EQ(again.status, 74) << again.out << again.err;
  EXPECT_NE(again.err.find("ejected, but the drive's last changes could not be written (the disk that holds the "
                           "drive ran out of space at "),
            std::string::npos)
      << again.err;
  EXPECT_FALSE(mountedAt(drive.mountPoint));

  // What was saved before the disk filled stays on the drive: once the disk
  // has room again, the drive opens with it.
  ASSERT_EQ(::mount("kavri-small", small_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=96m"), 0)
      << std::strerror(errno);
  const auto reopened = attach(owner_, bundle);
  ASSERT_EQ(reopened.result.status, 0) << reopened.result.err;
  ASSERT_FALSE(reopened.mountPoint.empty()) << reopened.result.out;
  const auto keptAfter = readAs(owner_, reopened.mountPoint / "kept.bin");
  EXPECT_TRUE(keptAfter.ok && keptAfter.text == kept) << keptAfter.text.size();
  EXPECT_EQ(detach(owner_, reopened.device).status, 0);
}

TEST_F(UdisksRouteFullDisk, AForcedDetachWhoseWriteBackFailsEjectsAndSaysWhatWasLost) {
  const auto bundle = create("small/full", "KVRFULL");
  ASSERT_FALSE(HasFailure());
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(overfill(drive));
  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);

  expectForcedEjectSaysWhatWasLost(drive, listing[0].helperPid);
}

// A drive made larger than the disk's free space says so when it is made.
TEST_F(UdisksRouteFullDisk, ADriveLargerThanTheFreeSpaceSaysSoWhenMade) {
  const auto path = small_ / "large.sparsebundle";
  const auto made = tool(owner_,
                         {"hdiutil", "create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS",
                          "-stdinpass", "-randompass", "-volname", "KVRLARGE", "-size", "200m", path.string()},
                         kPassphrase);
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("is larger than the free space on the disk that holds it"), std::string::npos) << made.err;
  const auto small = tool(owner_,
                          {"hdiutil", "create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS",
                           "-stdinpass", "-randompass", "-volname", "KVRSMALL", "-size", "200m",
                           (folder_ / "roomy.sparsebundle").string()},
                          kPassphrase);
  EXPECT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.err.find("larger than the free space"), std::string::npos) << small.err;
}

// A folder that refuses the drive's writes for another reason than space
// is named as the cause; no word of disk space.
class UdisksRouteRefusedWrites : public UserToolsTest {};

TEST_F(UdisksRouteRefusedWrites, AWriteBackRefusedByAReadOnlyFolderNamesItsCause) {
  const auto bundle = create("refused", "KVRREFUSED");
  ASSERT_FALSE(HasFailure());
  const auto drive = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  const auto bands = bundle / "bands";
  ASSERT_EQ(::chmod(bands.c_str(), 0500), 0);
  // New bands cannot be made: the drive's file system fails its write-back.
  const auto wrote = writeAs(owner_, drive.mountPoint / "new.bin", pattern(96 << 20, 4), true);
  EXPECT_FALSE(wrote.ok);
  const auto listing = info(owner_);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].writeTrouble, "failed");
  EXPECT_EQ(listing[0].writeTroubleError, "Permission denied");

  const auto normal = detach(owner_, drive.device);
  std::cout << "read-only bands folder: normal detach status " << normal.status << ": " << normal.err << std::endl;
  EXPECT_EQ(normal.status, 74) << normal.out << normal.err;
  EXPECT_NE(normal.err.find("the drive's folder refused its writes at "), std::string::npos) << normal.err;
  EXPECT_NE(normal.err.find("Permission denied"), std::string::npos) << normal.err;
  EXPECT_EQ(lowercase(normal.err).find("space"), std::string::npos) << normal.err;
  EXPECT_TRUE(mountedAt(drive.mountPoint));
  ::chmod(bands.c_str(), 0700);
  const auto again = detach(owner_, drive.device);
  EXPECT_EQ(again.status, 74) << again.out << again.err;
  EXPECT_NE(again.err.find("Permission denied"), std::string::npos) << again.err;
  EXPECT_FALSE(mountedAt(drive.mountPoint));
}

}  // namespace
