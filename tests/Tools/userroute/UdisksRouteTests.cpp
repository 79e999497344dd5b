// The disk service route as the desktop user meets it: scratch users in
// group kavri set up loops over a byte range of their own files, format,
// mount and undo them through udisks2, and polkit keeps each user to their
// own drives. Run through scripts/user-route-services.sh, as root, which
// starts the services in a private namespace and makes the users.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "DiskImageCore/service/BlockDevices.hpp"
#include "DiskImageCore/bundle/GptTable.hpp"
#include "DiskImageCore/service/ServiceTraces.hpp"
#include "DiskImageCore/service/UdisksClient.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/RouteSupport.hpp"

namespace kavri::diskimage {
namespace {

using test::Outcome;
using test::runAs;
using test::User;
using test::userNamed;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kImageBytes = 256 * kMiB;
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::uint8_t> bytesAt(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out(length);
  if (::pread(fd, out.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) out.clear();
  return out;
}

void writeAt(int fd, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("pwrite");
}

// The container's byte range, as the image's own table gives it.
LoopRange containerOf(int fd, bool readOnly) {
  const auto table = gpt::read(bytesAt(fd, 0, gpt::kPrimaryBytes),
                               bytesAt(fd, gpt::backupOffset(kImageBytes), gpt::kBackupBytes), kImageBytes);
  if (!table || table->partitions.size() != 1) throw std::runtime_error("the image has no container partition");
  return {table->partitions[0].offsetBytes(), table->partitions[0].sizeBytes(), readOnly};
}

bool mounted(const std::filesystem::path& where) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devices, root, point;
    fields >> id >> parent >> devices >> root >> point;
    if (point == where.string()) return true;
  }
  return false;
}

// One attached drive, as the steps report it back.
struct Drive {
  std::string block;
  std::string device;
  std::filesystem::path mountPoint;
};

class UdisksRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = test::routeMissing()) GTEST_SKIP() << why;
    auto users = test::ownerAndOther();
    ASSERT_TRUE(users) << "the harness's scratch users are missing";
    std::tie(owner_, other_) = *users;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::filesystem::path(std::getenv("KAVRI_SCRATCH_DIR")) / info->name();
    std::filesystem::create_directories(folder_);
    ASSERT_EQ(::chown(folder_.c_str(), owner_.uid, owner_.gid), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    image_ = folder_ / "image";
  }

  void TearDown() override {
    // Whatever a failed test left attached, undone with the service's
    // administrator rights.
    for (const auto& block : blocks_) {
      try {
        UdisksClient root;
        try {
          root.unmount(block, true);
        } catch (const UdisksError&) {
        }
        root.deleteLoop(block);
      } catch (const std::exception&) {
      }
    }
  }

  // The owner's image file with its partition table, made by the owner.
  void makeImage() {
    const auto path = image_;
    const auto made = runAs(owner_, [path] {
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kImageBytes)) != 0) throw std::runtime_error("image");
      gpt::Table table;
      table.disk = *gpt::parseGuid("6B7E1A40-1C2D-4E5F-8A9B-0C1D2E3F4A5B");
      gpt::Partition container;
      container.type = *gpt::parseGuid("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
      container.unique = *gpt::parseGuid("0A1B2C3D-4E5F-4061-8273-849506172839");
      container.firstSector = kMiB / gpt::kSectorSize;
      container.lastSector = (kImageBytes - kMiB) / gpt::kSectorSize - 1;
      table.partitions.push_back(container);
      const auto areas = gpt::write(table, kImageBytes);
      writeAt(fd.get(), 0, areas.primary);
      writeAt(fd.get(), gpt::backupOffset(kImageBytes), areas.backup);
      return std::string();
    });
    ASSERT_TRUE(made.ok) << made.text;
  }

  // As the owner: a loop over the container's range of the image.
  Drive setUpLoop(bool readOnly) {
    const auto path = image_;
    const auto loop = runAs(owner_, [path, readOnly] {
      UniqueFd fd(::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
      if (!fd) throw std::runtime_error("open the image");
      UdisksClient udisks;
      const auto block = udisks.loopSetup(fd.get(), containerOf(fd.get(), readOnly));
      return block + "\n" + udisks.deviceOf(block);
    });
    EXPECT_TRUE(loop.ok) << loop.text;
    Drive drive;
    std::istringstream lines(loop.text);
    std::getline(lines, drive.block);
    std::getline(lines, drive.device);
    if (!drive.block.empty()) blocks_.push_back(drive.block);
    return drive;
  }

  std::filesystem::path mountAs(const User& user, const std::string& block, MountMode mode, Outcome* outcome) {
    *outcome = runAs(user, [block, mode] {
      UdisksClient udisks;
      return udisks.mount(block, mode).string();
    });
    return outcome->text;
  }

  // A new drive: formatted, mounted read-write, with a file written.
  Drive attachNewDrive() {
    makeImage();
    Drive drive = setUpLoop(false);
    const auto block = drive.block;
    const auto formatted = runAs(owner_, [block] {
      UdisksClient udisks;
      udisks.formatBtrfs(block, "KVRTEST");
      return std::string();
    });
    EXPECT_TRUE(formatted.ok) << formatted.text;
    Outcome mountedOutcome;
    drive.mountPoint = mountAs(owner_, block, {}, &mountedOutcome);
    EXPECT_TRUE(mountedOutcome.ok) << mountedOutcome.text;
    return drive;
  }

  // The service answers the Delete once it asked the kernel to let the loop
  // go; the kernel does when the last opener closes it, and says so.
  Outcome undo(const User& user, const std::string& block, bool force = false) {
    return runAs(user, [block, force] {
      UdisksClient udisks;
      udisks.unmount(block, force);
      const int index = std::stoi(block.substr(block.rfind("loop") + 4));
      const auto binding = loopSequence(index);
      DeviceEventWatch events;
      udisks.deleteLoop(block);
      if (binding && !waitUntilLoopLetGo(events, index, *binding, std::chrono::steady_clock::now() + std::chrono::seconds(60)))
        throw std::runtime_error("the loop still reads " + loopBackingFile(index).value_or(""));
      return std::string();
    });
  }

  User owner_;
  User other_;
  std::filesystem::path folder_;
  std::filesystem::path image_;
  std::vector<std::string> blocks_;
};

TEST_F(UdisksRoute, TheOwnerLoopsTheContainerRangeFormatsMountsWritesAndUndoesIt) {
  const Drive drive = attachNewDrive();
  ASSERT_FALSE(HasFailure());
  const std::string loopName = drive.device.substr(std::string("/dev/").size());
  const std::filesystem::path sys = "/sys/block/" + loopName;

  // The kernel bounds the loop to the container: the table's areas lie
  // outside it, and no partitions are scanned.
  EXPECT_EQ(readText(sys / "loop/offset"), std::to_string(kMiB));
  EXPECT_EQ(readText(sys / "loop/sizelimit"), std::to_string(kImageBytes - 2 * kMiB));
  EXPECT_EQ(readText(sys / "loop/backing_file"), image_.string());
  EXPECT_FALSE(std::filesystem::exists(sys / (loopName + "p1")));
  // The package's sector-size rule matches only loops over the helper's
  // image, never another file's.
  EXPECT_EQ(readText(sys / "queue/logical_block_size"), "512");

  // Where the service chose, owned by the user, who can write there.
  EXPECT_EQ(drive.mountPoint.parent_path(), std::filesystem::path("/media") / owner_.name);
  EXPECT_TRUE(mounted(drive.mountPoint));
  struct stat top {};
  ASSERT_EQ(::stat(drive.mountPoint.c_str(), &top), 0);
  EXPECT_EQ(top.st_uid, owner_.uid);
  const auto where = drive.mountPoint;
  const auto wrote = runAs(owner_, [where] {
    UniqueFd fd(::open((where / "note").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || ::write(fd.get(), "hello", 5) != 5 || ::fsync(fd.get()) != 0) throw std::runtime_error("write");
    return std::string();
  });
  EXPECT_TRUE(wrote.ok) << wrote.text;

  const auto undone = undo(owner_, drive.block);
  ASSERT_TRUE(undone.ok) << undone.text;
  blocks_.clear();
  EXPECT_FALSE(mounted(drive.mountPoint));
  EXPECT_NE(readText(sys / "loop/backing_file"), image_.string());

  // Formatting stayed inside the range: both copies of the table are whole.
  UniqueFd fd(::open(image_.c_str(), O_RDONLY | O_CLOEXEC));
  const auto primary = bytesAt(fd.get(), 0, gpt::kPrimaryBytes);
  const auto backup = bytesAt(fd.get(), gpt::backupOffset(kImageBytes), gpt::kBackupBytes);
  const std::vector<std::uint8_t> zeroPrimary(gpt::kPrimaryBytes), zeroBackup(gpt::kBackupBytes);
  EXPECT_TRUE(gpt::read(primary, zeroBackup, kImageBytes));
  EXPECT_TRUE(gpt::read(zeroPrimary, backup, kImageBytes));
}

TEST_F(UdisksRoute, ASecondUserCanNeitherEnterNorUnmountNorDeleteTheOwnersDrive) {
  const Drive drive = attachNewDrive();
  ASSERT_FALSE(HasFailure());
  const auto where = drive.mountPoint;
  const auto entered = runAs(other_, [where] {
    if (::access(where.c_str(), R_OK) == 0 || ::access(where.c_str(), X_OK) == 0) return std::string("entered");
    throw std::runtime_error("refused");
  });
  EXPECT_FALSE(entered.ok) << "the other user could open " << where;

  const auto block = drive.block;
  const auto unmounted = runAs(other_, [block] {
    UdisksClient(kUdisksCallTimeout).unmount(block, false);
    return std::string();
  });
  EXPECT_TRUE(unmounted.notAuthorized()) << unmounted.errorName << ": " << unmounted.text;
  const auto forced = runAs(other_, [block] {
    UdisksClient(kUdisksCallTimeout).unmount(block, true);
    return std::string();
  });
  EXPECT_TRUE(forced.notAuthorized()) << forced.errorName << ": " << forced.text;
  const auto deleted = runAs(other_, [block] {
    UdisksClient(kUdisksCallTimeout).deleteLoop(block);
    return std::string();
  });
  EXPECT_TRUE(deleted.notAuthorized()) << deleted.errorName << ": " << deleted.text;
  EXPECT_TRUE(mounted(where));

  const auto undone = undo(owner_, drive.block);
  EXPECT_TRUE(undone.ok) << undone.text;
  blocks_.clear();
}

TEST_F(UdisksRoute, AReadOnlyAttachMayMountWithoutReplayingTheLog) {
  const Drive first = attachNewDrive();
  ASSERT_FALSE(HasFailure());
  const auto undone = undo(owner_, first.block);
  ASSERT_TRUE(undone.ok) << undone.text;
  blocks_.clear();

  const Drive drive = setUpLoop(true);
  ASSERT_FALSE(drive.block.empty());
  Outcome outcome;
  const auto where = mountAs(owner_, drive.block, {true, true}, &outcome);
  ASSERT_TRUE(outcome.ok) << outcome.errorName << ": " << outcome.text;
  EXPECT_TRUE(mounted(where));
  const auto undoneAgain = undo(owner_, drive.block);
  EXPECT_TRUE(undoneAgain.ok) << undoneAgain.text;
  blocks_.clear();
}

TEST_F(UdisksRoute, TheGroupsGrantDoesNotReachALoopRootSetUp) {
  const auto rootImage = std::filesystem::path(std::getenv("KAVRI_SCRATCH_DIR")) / "root-image";
  UniqueFd fd(::open(rootImage.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(128 * kMiB)), 0);
  UdisksClient root;
  const auto block = root.loopSetup(fd.get(), {0, 128 * kMiB, false});
  blocks_.push_back(block);

  const auto formatted = runAs(owner_, [block] {
    UdisksClient udisks;
    udisks.formatBtrfs(block, "KVRROOT");
    return std::string();
  });
  EXPECT_TRUE(formatted.notAuthorized()) << formatted.errorName << ": " << formatted.text;
  const auto deleted = runAs(owner_, [block] {
    UdisksClient udisks;
    udisks.deleteLoop(block);
    return std::string();
  });
  EXPECT_TRUE(deleted.notAuthorized()) << deleted.errorName << ": " << deleted.text;

  root.deleteLoop(block);
  blocks_.clear();
}

// A member of group kavri with no local active session (logged in over ssh,
// say) is granted nothing: no loop, no format, no mount, not even of their
// own loop; ejecting their own drive needs no grant and still works.
TEST_F(UdisksRoute, AMemberOutsideALocalActiveSessionIsGrantedNothingButMayEjectTheirOwn) {
  makeImage();
  const auto path = image_;
  const auto loopOutside = runAs(
      owner_,
      [path] {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd) throw std::runtime_error("open the image");
        return UdisksClient().loopSetup(fd.get(), containerOf(fd.get(), false));
      },
      test::Session::none);
  if (loopOutside.ok) blocks_.push_back(loopOutside.text);
  EXPECT_TRUE(loopOutside.notAuthorized()) << loopOutside.errorName << ": " << loopOutside.text;

  // Set up in the session; formatted and mounted from outside it.
  Drive drive = setUpLoop(false);
  ASSERT_FALSE(drive.block.empty());
  const auto block = drive.block;
  const auto formatOutside = runAs(
      owner_, [block] { return UdisksClient().formatBtrfs(block, "KVROUT"), std::string(); }, test::Session::none);
  EXPECT_TRUE(formatOutside.notAuthorized()) << formatOutside.errorName << ": " << formatOutside.text;
  const auto formatted = runAs(owner_, [block] { return UdisksClient().formatBtrfs(block, "KVRIN"), std::string(); });
  ASSERT_TRUE(formatted.ok) << formatted.text;
  const auto mountOutside = runAs(
      owner_, [block] { return UdisksClient().mount(block, {}).string(); }, test::Session::none);
  EXPECT_TRUE(mountOutside.notAuthorized()) << mountOutside.errorName << ": " << mountOutside.text;
  Outcome mountedInside;
  drive.mountPoint = mountAs(owner_, block, {}, &mountedInside);
  ASSERT_TRUE(mountedInside.ok) << mountedInside.text;

  const auto ejected = runAs(
      owner_,
      [block] {
        UdisksClient udisks;
        udisks.unmount(block, false);
        udisks.deleteLoop(block);
        return std::string();
      },
      test::Session::none);
  EXPECT_TRUE(ejected.ok) << ejected.errorName << ": " << ejected.text;
  EXPECT_FALSE(mounted(drive.mountPoint));
  if (ejected.ok) blocks_.clear();
}

// Outside a local active session, where udisks2's own defaults grant a
// desktop user nothing: the rule grants nothing to someone outside group
// kavri either (its exact reach, sessions included, is
// tests/Package/polkit-rule-reach.sh's).
TEST_F(UdisksRoute, AUserOutsideTheGroupIsRefusedALoopOverTheirOwnFile) {
  const auto outsider = userNamed("KAVRI_SCRATCH_OUTSIDER");
  ASSERT_TRUE(outsider);
  const auto folder = folder_.parent_path() / (folder_.filename().string() + "-outsider");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), outsider->uid, outsider->gid), 0);
  const auto file = folder / "image";
  const auto refused = runAs(*outsider, [file] {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kImageBytes)) != 0) throw std::runtime_error("image");
    UdisksClient udisks;
    return udisks.loopSetup(fd.get(), {kMiB, kImageBytes - 2 * kMiB, false});
  }, test::Session::none);
  if (refused.ok) blocks_.push_back(refused.text);
  EXPECT_TRUE(refused.notAuthorized()) << refused.errorName << ": " << refused.text;
}

}  // namespace
}  // namespace kavri::diskimage
