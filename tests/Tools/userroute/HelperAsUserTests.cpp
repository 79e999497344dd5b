// The image helper started by a desktop user, as the disk service route
// starts it: it mounts through fusermount3, serves its file to root (the loop
// device reads it as root) and to no other user, and SIGTERM ends it and
// unmounts. Once as built, once with the capabilities the package gives it.
// Run through scripts/user-route-services.sh, as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <tuple>

#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/common/Command.hpp"
#include "DiskImageCore/helper/HelperLauncher.hpp"
#include "DiskImageCore/helper/HelperProtections.hpp"
#include "DiskImageCore/helper/HelperProtocol.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/RouteSupport.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

namespace kavri::diskimage {
namespace {

using test::runAs;
using test::User;

constexpr int kEndLimitMs = 120'000;

// The file system type of the mount at where, if any.
std::string mountTypeAt(const std::filesystem::path& where) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devices, root, point, options, field;
    fields >> id >> parent >> devices >> root >> point >> options;
    if (point != where.string()) continue;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    return type;
  }
  return {};
}

// Reads the first block of the file: "" when it could, else why not.
std::string readFirstBlock(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::strerror(errno);
  char block[4096];
  if (::pread(fd.get(), block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) return std::strerror(errno);
  return {};
}

std::string readLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A field of the process's status ("VmLck", "CapEff"...), as written there.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "";
}

// The helper's locked memory in KiB.
unsigned long long lockedKiB(pid_t pid) { return std::strtoull(statusField(pid, "VmLck").c_str(), nullptr, 10); }

bool inBoundingSet(int capability) { return ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1; }

struct Variant {
  const char* name;
  bool fileCapabilities;
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class HelperAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = test::routeMissing()) GTEST_SKIP() << why;
    auto users = test::ownerAndOther();
    ASSERT_TRUE(users) << "the harness's scratch users are missing";
    std::tie(owner_, other_) = *users;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = std::filesystem::path(std::getenv("KAVRI_SCRATCH_DIR")) / name.substr(name.rfind('/') + 1);
    std::filesystem::create_directories(folder_);
    // Open to every user on the way in, so that what keeps the other user
    // out is the helper's file system itself.
    ASSERT_EQ(::chown(folder_.c_str(), owner_.uid, owner_.gid), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    bundle_ = folder_ / "image.sparsebundle";
    mount_ = folder_ / "served";
    helper_ = std::filesystem::path(KAVRI_LIBEXEC_BUILD_DIR) / "kavri-diskimage-helper";
  }

  void TearDown() override {
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0U);
    if (!mountTypeAt(mount_).empty()) ::umount2(mount_.c_str(), MNT_DETACH);
    if (fuseConfReplaced_) ::umount2("/etc/fuse.conf", 0);
  }

  // The owner's bundle, made by the owner: the helper needs no more than
  // its Info.plist and band folder, the key arriving on its input.
  void makeBundle() {
    const auto bundle = bundle_;
    const auto mount = mount_;
    const auto made = runAs(owner_, [bundle, mount] {
      std::filesystem::create_directories(bundle / "bands");
      std::filesystem::create_directory(mount);
      std::ofstream(bundle / "Info.plist") << encodeInfoPlist(BundleInfo{kDefaultBandSize, kMinimumBundleSize});
      return std::string();
    });
    ASSERT_TRUE(made.ok) << made.text;
  }

  // The package's copy: the package's file capabilities, given to a program
  // that root owns, here beside the bundle. Permitted only: the helper raises
  // what it got itself, so that a machine whose bounding set lacks one (a
  // container) still runs it, with the other.
  void installWithCapabilities() {
    lockCapability_ = inBoundingSet(CAP_IPC_LOCK);
    resourceCapability_ = inBoundingSet(CAP_SYS_RESOURCE);
    if (!lockCapability_ && !resourceCapability_) GTEST_SKIP() << "the machine's bounding set holds neither capability";
    const auto installed = folder_ / "kavri-diskimage-helper";
    std::filesystem::copy_file(helper_, installed);
    ASSERT_EQ(::chmod(installed.c_str(), 0755), 0);
    const auto result = runCommand(systemTool("setcap"), {"cap_ipc_lock,cap_sys_resource+p", installed.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    helper_ = installed;
  }

  // As the owner, the way the tool starts it; reports the helper's pid.
  test::Outcome startAsOwner(bool readOnly = false) const {
    const auto helper = helper_;
    const auto bundle = bundle_;
    const auto mount = mount_;
    return runAs(owner_, [helper, bundle, mount, readOnly] {
      const ImageKey key{SecureBytes::random(kImageKeyLength), kDefaultUnitSize};
      const auto pid = startHelper(helper, bundle, mount, readOnly, key).pid;
      // As a tool whose attach completed: the helper outlives this child.
      confirmStartedHelpers();
      return std::to_string(pid);
    });
  }

  User owner_;
  User other_;
  std::filesystem::path folder_;
  std::filesystem::path bundle_;
  std::filesystem::path mount_;
  std::filesystem::path helper_;
  UniqueFd pidfd_;
  bool lockCapability_ = false;
  bool resourceCapability_ = false;
  bool fuseConfReplaced_ = false;
};

class HelperAsUserProgram : public HelperAsUser, public ::testing::WithParamInterface<Variant> {};

TEST_P(HelperAsUserProgram, ServesRootButNoOtherUserAndEndsOnTerm) {
  makeBundle();
  if (GetParam().fileCapabilities) installWithCapabilities();
  if (HasFatalFailure() || IsSkipped()) return;

  const auto started = startAsOwner();
  ASSERT_TRUE(started.ok) << started.text;
  const pid_t pid = std::stoi(started.text);
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  ASSERT_TRUE(pidfd_) << "the helper did not stay";

  EXPECT_EQ(mountTypeAt(mount_), "fuse.kavri-diskimage");
  const auto file = mount_ / std::string(helperprotocol::kImageFileName);
  EXPECT_EQ(readFirstBlock(file), "") << "root (the loop device) cannot read the served image";
  const auto byOwner = runAs(owner_, [file] { return readFirstBlock(file); });
  EXPECT_TRUE(byOwner.ok && byOwner.text.empty()) << byOwner.text;
  const auto byOther = runAs(other_, [file] { return readFirstBlock(file); });
  EXPECT_TRUE(byOther.ok && !byOther.text.empty()) << "another user read the served image";
  // Each protection it had the privilege for, and no other; the lock limit
  // it started with is this process's. Locked: its key and cipher state,
  // within the budget, never its workers' buffers (twelve of a little over
  // 1 MiB) nor the rest of its memory; and once they are taken it holds no
  // capability at all.
  rlimit lockLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &lockLimit), 0);
  const bool couldLock = lockCapability_ || lockLimit.rlim_cur == RLIM_INFINITY ||
                         lockLimit.rlim_cur >= kLockedMemoryBudget;
  const auto locked = lockedKiB(pid);
  std::cout << "helper-locked-kB|" << GetParam().name << "|" << locked << std::endl;
  EXPECT_LE(locked, kLockedMemoryBudget / 1024) << "the helper locked more than its budget";
  EXPECT_LT(locked, 12u * 1024) << "the helper locks its I/O buffers";
  if (couldLock) {
    EXPECT_GT(locked, 0u) << "the helper's key is not locked";
  }
  EXPECT_EQ(statusField(pid, "CapPrm"), "0000000000000000");
  EXPECT_EQ(statusField(pid, "CapEff"), "0000000000000000");
  EXPECT_EQ(readLine("/proc/" + std::to_string(pid) + "/oom_score_adj"),
            resourceCapability_ ? "-900" : readLine("/proc/self/oom_score_adj"));

  // Ended by its owner, as the tool ends it.
  const auto ended = runAs(owner_, [pid] {
    if (::kill(pid, SIGTERM) != 0) throw std::runtime_error(std::string("kill: ") + std::strerror(errno));
    return std::string();
  });
  ASSERT_TRUE(ended.ok) << ended.text;
  pollfd watch{pidfd_.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&watch, 1, kEndLimitMs), 1) << "the helper did not end on SIGTERM";
  pidfd_.reset();
  EXPECT_EQ(mountTypeAt(mount_), "") << "the helper left its file system mounted";
}

// Fault: the helper's command line, which any local user reads, named the
// image and its mount folder, and "--read-only" for the placeholder but not
// for a decoy's wrapper; and it kept its caller's whole environment.
TEST_F(HelperAsUser, ItsCommandLineAndEnvironmentSayNothingOfTheImage) {
  makeBundle();
  if (HasFatalFailure()) return;
  std::vector<std::string> seen;
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    const auto started = startAsOwner(readOnly);
    ASSERT_TRUE(started.ok) << started.text;
    const pid_t pid = std::stoi(started.text);
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
    ASSERT_TRUE(pidfd_);
    const auto proc = "/proc/" + std::to_string(pid);
    std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(line, helper_.string() + '\0') << "the bare program";
    std::ifstream environFile(proc + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(environFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(environment, std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0');
    seen.push_back(line + environment);
    // Ended as the tool ends it.
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0U), 0);
    pollfd watch{pidfd_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, kEndLimitMs), 1) << "the helper did not end on SIGTERM";
    pidfd_.reset();
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]) << "read-only and read-write look the same";
}

// A helper whose mount is gone serves no loop and no one who may still find
// it: held open by a process of the user's that no loop is, it ends, so
// that the number of helpers (and the memory they lock) stays bounded by the
// mounts a user may make.
TEST_F(HelperAsUser, OneWhoseMountWasTakenAwayEndsWhileAProcessStillHoldsItsImage) {
  makeBundle();
  if (HasFatalFailure()) return;
  const auto started = startAsOwner();
  ASSERT_TRUE(started.ok) << started.text;
  const pid_t pid = std::stoi(started.text);
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  ASSERT_TRUE(pidfd_);
  std::cout << "helper-locked-kB|" << lockedKiB(pid) << std::endl;
  const auto file = mount_ / std::string(helperprotocol::kImageFileName);
  const pid_t holding = test::startAs(owner_, "exec 3<\"$1\"; cd / && exec sleep 1000", file.string());
  ASSERT_GT(holding, 0);
  ASSERT_TRUE(test::eventually([&] {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(holding) + "/fd/3", error) == file;
  }));
  const auto mount = mount_;
  const auto taken = runAs(owner_, [mount] {
    const auto result = runCommand(systemTool("fusermount3"), {"-u", "-z", mount.string()});
    if (!result.ok()) throw std::runtime_error(result.err);
    return std::string();
  });
  ASSERT_TRUE(taken.ok) << taken.text;
  EXPECT_EQ(mountTypeAt(mount_), "");
  pollfd watch{pidfd_.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, kEndLimitMs), 1) << "the helper outlived its mount";
  ::kill(holding, SIGKILL);
  ::waitpid(holding, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Program, HelperAsUserProgram,
                         ::testing::Values(Variant{"AsBuilt", false}, Variant{"WithFileCapabilities", true}),
                         [](const auto& variant) { return std::string(variant.param.name); });

// Without user_allow_other in /etc/fuse.conf, fusermount3 refuses the mount;
// the tool's error says so rather than only that the mount failed.
TEST_F(HelperAsUser, AMountThatFusermountRefusesIsExplained) {
  makeBundle();
  if (HasFatalFailure()) return;
  // The namespace of the test's services is private: the machine's file
  // stays as it is.
  const auto withoutOption = folder_ / "fuse.conf";
  {
    std::ifstream in("/etc/fuse.conf");
    std::ofstream out(withoutOption);
    std::string line;
    while (std::getline(in, line))
      if (line.find("user_allow_other") == std::string::npos) out << line << "\n";
  }
  ASSERT_EQ(::mount(withoutOption.c_str(), "/etc/fuse.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  fuseConfReplaced_ = true;

  const auto started = startAsOwner();
  ASSERT_FALSE(started.ok) << "the helper mounted without user_allow_other";
  EXPECT_NE(started.text.find("cannot mount the image file system at " + mount_.string()), std::string::npos)
      << started.text;
  EXPECT_NE(started.text.find("user_allow_other"), std::string::npos) << started.text;
  EXPECT_EQ(mountTypeAt(mount_), "");
}

}  // namespace
}  // namespace kavri::diskimage
