// The search for processes holding a file system by its device numbers: the
// texts of /proc it reads, as tables, and one live holder in a mount
// namespace of its own, which the search must find from ours.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "FenwardenCore/DeviceHolders.hpp"
#include "FenwardenCore/MountInfo.hpp"

namespace DeviceHolders = kavri::DeviceHolders;
using DeviceHolders::Device;

TEST(DeviceHolders, MappingsAreMatchedByAnyOfTheDevices) {
  const std::string maps =
      "55d0c0a00000-55d0c0a02000 r--p 00000000 fd:01 1835 /usr/bin/sleep\n"
      "7f2b4c000000-7f2b4c010000 r--s 00000000 00:2f 257 /run/media/u/KAVRI/mapped (deleted)\n"
      "7ffd1e5f0000-7ffd1e611000 rw-p 00000000 00:00 0 [stack]\n";
  const struct {
    const char* what;
    std::vector<Device> devices;
    bool used;
  } cases[] = {
      {"the superblock's device", {{0, 0x2f}}, true},
      {"one of several", {{0, 0x30}, {0xfd, 1}}, true},
      {"none of them", {{0, 0x30}, {0x2f, 0}}, false},
      {"a block device's numbers in decimal", {{259, 3}}, false},
      {"nothing asked", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceHolders::mapsUse(maps, c.devices), c.used) << c.what;
  EXPECT_TRUE(DeviceHolders::mapsUse("7f0-7f1 r--s 00000000 103:a5 12 /x\n", {{0x103, 0xa5}}));
  EXPECT_FALSE(DeviceHolders::mapsUse("garbage\n\n7f0-7f1 r--s\n7f0-7f1 r--s 0 zz:1 1 /x\n", {{0, 0}}));
}

TEST(DeviceHolders, ANamespaceHoldsTheFileSystemItHasMounted) {
  const std::string table =
      "22 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "67 22 0:40 / /run/media/u/KAVRI rw,relatime - btrfs /dev/loop3p1 rw,subvolid=5,subvol=/\n"
      "torn line\n";
  EXPECT_TRUE(DeviceHolders::mountInfoHas(table, {{0, 40}}));
  EXPECT_TRUE(DeviceHolders::mountInfoHas(table, {{0, 41}, {254, 0}}));
  EXPECT_FALSE(DeviceHolders::mountInfoHas(table, {{0, 41}}));
  EXPECT_FALSE(DeviceHolders::mountInfoHas("", {{0, 40}}));
}

TEST(DeviceHolders, ACopyThatOurUnmountTakesAwayIsNoHold) {
  // Ours is in peer group 7; the copies elsewhere follow it or do not.
  const std::string ours = "46 27 0:40 / /run/media/u/KAVRI rw shared:7 - btrfs /dev/loop3p1 rw\n"
                           "47 27 0:41 / /other rw shared:8 - btrfs /dev/loop4p1 rw\n";
  EXPECT_EQ(DeviceHolders::peerGroups(ours, {{0, 40}}), std::vector<long>{7});
  EXPECT_EQ(DeviceHolders::peerGroups(ours, {{0, 40}, {0, 41}}), (std::vector<long>{7, 8}));
  EXPECT_TRUE(DeviceHolders::peerGroups("46 27 0:40 / /x rw - btrfs /dev/loop3p1 rw\n", {{0, 40}}).empty());

  const struct {
    const char* what;
    const char* line;
    bool holds;
  } cases[] = {
      {"private copy (unshare -Urm)", "67 60 0:40 / /run/media/u/KAVRI rw - btrfs /dev/loop3p1 rw\n", true},
      {"slave of ours (a sandbox)", "67 60 0:40 / /run/media/u/KAVRI rw master:7 - btrfs /dev/loop3p1 rw\n", false},
      {"peer of ours", "67 60 0:40 / /run/media/u/KAVRI rw shared:7 - btrfs /dev/loop3p1 rw\n", false},
      {"slave of another group", "67 60 0:40 / /run/media/u/KAVRI rw master:9 - btrfs /dev/loop3p1 rw\n", true},
      {"shared in a group of its own", "67 60 0:40 / /mnt rw shared:12 master:9 - btrfs /dev/loop3p1 rw\n", true},
      {"another file system", "67 60 0:41 / /mnt rw - btrfs /dev/loop4p1 rw\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceHolders::mountInfoHas(c.line, {{0, 40}}, {7}), c.holds) << c.what;
}

// A namespace made while the drive was mounted has a copy of the mount on
// our own folder (same path, on the same file system), which removing the
// folder takes away: no hold. A bind copy elsewhere, or one on a folder of
// another file system at the same path, keeps the drive: a hold.
TEST(DeviceHolders, ACopyOnOurOwnFolderIsNoHoldAndABindCopyElsewhereIs) {
  const std::string ours = "22 1 254:0 / / rw - ext4 /dev/vda rw\n"
                           "30 22 0:30 / /run/media rw - tmpfs tmpfs rw\n"
                           "46 30 0:40 / /run/media/u/KAVRI rw - btrfs /dev/loop3p1 rw\n";
  const auto folders = DeviceHolders::foldersOf(ours, {{0, 40}});
  ASSERT_EQ(folders, (std::vector<DeviceHolders::Folder>{{"/run/media/u/KAVRI", {0, 30}}}));
  const std::string base = "90 80 254:0 / / rw - ext4 /dev/vda rw\n"
                           "91 90 0:30 / /run/media rw - tmpfs tmpfs rw\n"
                           "92 90 0:55 / /tmp rw - tmpfs tmpfs rw\n";
  const struct {
    const char* what;
    std::string line;
    bool holds;
  } cases[] = {
      {"the bystander's copy on our folder", "93 91 0:40 / /run/media/u/KAVRI rw - btrfs /dev/loop3p1 rw\n", false},
      {"a bind copy elsewhere", "93 92 0:40 / /tmp/volume rw - btrfs /dev/loop3p1 rw\n", true},
      {"a bind copy of a folder of it", "93 92 0:40 /docs /tmp/docs rw - btrfs /dev/loop3p1 rw\n", true},
      {"our path on another file system", "93 92 0:40 / /run/media/u/KAVRI rw - btrfs /dev/loop3p1 rw\n", true},
      {"both", "93 91 0:40 / /run/media/u/KAVRI rw - btrfs /dev/loop3p1 rw\n"
               "94 92 0:40 / /tmp/volume rw - btrfs /dev/loop3p1 rw\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceHolders::mountInfoHas(base + c.line, {{0, 40}}, {}, folders), c.holds) << c.what;
}

TEST(DeviceHolders, TheRealUserIdIsTheFirstOfItsLine) {
  const struct {
    const char* text;
    std::optional<uid_t> uid;
  } cases[] = {
      {"Name:\tsleep\nState:\tS (sleeping)\nUid:\t1000\t1001\t1002\t1003\nGid:\t100\t100\t100\t100\n", 1000},
      {"Uid:\t0\t0\t0\t0", 0},
      {"Name:\tx\nGid:\t5\t5\t5\t5\n", std::nullopt},
      {"Uid:\t\n", std::nullopt},
      {"Uid:\tabc\t1\t1\t1\n", std::nullopt},
      {"NotUid:\t7\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceHolders::parseStatusUid(c.text), c.uid) << c.text;
}

TEST(DeviceHolders, DescriptionNamesEachProgramOnce) {
  const auto holder = [](pid_t pid, const char* command) { return DeviceHolders::Holder{pid, 1, 1000, command, 0}; };
  EXPECT_EQ(DeviceHolders::describe({}), "");
  EXPECT_EQ(DeviceHolders::describe({holder(5, "firefox")}), "firefox");
  EXPECT_EQ(DeviceHolders::describe({holder(5, "bash"), holder(6, "firefox"), holder(7, "bash")}), "bash (2), firefox");
}

namespace {

// A shell in a user and mount namespace of its own that mounts a tmpfs on
// folder, works in it and keeps a file of it open; reports "ready" on its
// standard output once it does.
struct NamespaceHolder {
  pid_t pid = -1;
  explicit NamespaceHolder(const std::filesystem::path& folder) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      ::execl("/usr/bin/unshare", "unshare", "-Urm", "/bin/sh", "-c",
              "mount -t tmpfs none \"$1\" && cd \"$1\" && echo x >f && exec 3<f && echo ready && exec sleep 1000", "sh",
              folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char line[16] = {};
    const auto got = ::read(ready[0], line, sizeof line - 1);
    ::close(ready[0]);
    if (got <= 0 || std::string(line) != "ready\n") stop();
  }
  ~NamespaceHolder() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace

TEST(DeviceHolders, FindsAHolderInAMountNamespaceOfItsOwn) {
  char folderTemplate[] = "/tmp/kavri-holders.XXXXXX";
  ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
  const std::filesystem::path folder = folderTemplate;
  {
    NamespaceHolder holder(folder);
    if (holder.pid <= 0) GTEST_SKIP() << "no user namespaces for this user";
    // The tmpfs is in the holder's namespace only; its device is what that
    // namespace's table says.
    std::optional<Device> device;
    for (const auto& mount : kavri::MountInfo::read("/proc/" + std::to_string(holder.pid) + "/mountinfo"))
      if (mount.mountPoint == folder.string()) device = Device{mount.major, mount.minor};
    ASSERT_TRUE(device);
    for (const auto& mount : kavri::MountInfo::read()) EXPECT_NE(mount.mountPoint, folder.string());

    const auto found = DeviceHolders::find({*device});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, holder.pid);
    EXPECT_EQ(found[0].command, "sleep");
    EXPECT_EQ(found[0].uid, ::getuid());
    EXPECT_EQ(found[0].holds, DeviceHolders::workingFolder | DeviceHolders::openFile | DeviceHolders::namespaceMount);
    EXPECT_TRUE(DeviceHolders::find({{device->major, device->minor + 100000}}).empty());
  }
  std::filesystem::remove(folder);
}
