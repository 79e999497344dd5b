// The desktop's disk service stopping with a step of an attach or a detach
// in its hands: the tool says so in words of its own, undoes what the
// service did before it went (once it runs again), and the user can always
// take their own drive off, also when the restarted service no longer
// records it as theirs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "DiskImageCore/service/UdisksClient.hpp"
#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/UniqueFd.hpp"
#include "Tools/userroute/UserToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

constexpr int kServiceStopped = 69;

std::string commOf(const std::filesystem::path& proc) {
  std::ifstream in(proc / "comm");
  std::string line;
  std::getline(in, line);
  return line;
}

pid_t parentOf(const std::filesystem::path& proc) {
  std::ifstream in(proc / "stat");
  std::string line;
  std::getline(in, line);
  // The name in parentheses may hold blanks; the state and parent follow it.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The namespace's process of that name, or 0; of a daemon that forks
// workers of the same name (udevd), the daemon itself.
pid_t processNamed(const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (commOf(entry.path()) != name) continue;
    if (commOf("/proc/" + std::to_string(parentOf(entry.path()))) == name) continue;
    return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

bool serviceOnBus() {
  const auto result = runCommand("/usr/bin/dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                                        "string:org.freedesktop.UDisks2"});
  return result.status == 0 && result.out.find("boolean true") != std::string::npos;
}

// A debugger attached to the service, holding all of it where one of its
// threads reaches a function: a service stalled at a point of its own.
class HeldService {
 public:
  explicit HeldService(pid_t service) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      const auto target = std::to_string(service);
      ::execl("/usr/bin/gdb", "gdb", "-q", "-nx", "-p", target.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    commands_ = in[1];
    output_ = out[0];
    say("set pagination off\nset confirm off\n");
  }

  ~HeldService() {
    if (pid_ <= 0) return;
    // A running service is stopped first: the debugger reads no command
    // while it runs.
    ::kill(pid_, SIGINT);
    say("detach\nquit\n");
    ::close(commands_);
    while (readSome(std::chrono::steady_clock::now() + 30s)) {
    }
    ::close(output_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  // Holds the service at the next call of any of the functions, and lets it
  // run on until then.
  void holdAt(const std::vector<std::string>& functions) {
    std::string commands = "delete\n";
    for (const auto& function : functions) commands += "break " + function + "\n";
    say(commands + "continue\n");
    ++continued_;
  }

  // Waits until the service runs with the break points of the last holdAt
  // in place.
  bool waitUntilRunning(std::chrono::seconds limit) { return waitFor(continued_, "Continuing.", limit); }

  // Waits until the debugger reports the service held at a break point for
  // the n-th time.
  bool waitUntilHeld(int times, std::chrono::seconds limit) { return waitFor(times, "Breakpoint ", limit); }

  // Lets the held service go on, no longer watched.
  void letGo() { say("detach\n"); }

  const std::string& said() const { return said_; }

 private:
  // Occurrences of a report: "Breakpoint N, ..." (or "Thread ... hit
  // Breakpoint N, ...") for a break point reached.
  int count(const std::string& report) const {
    int seen = 0;
    for (auto at = said_.find(report); at != std::string::npos; at = said_.find(report, at + 1)) {
      if (report != "Breakpoint ") {
        ++seen;
        continue;
      }
      const auto line = said_.rfind('\n', at);
      const auto lead = said_.substr(line + 1, at - line - 1);
      const auto tail = said_.substr(at, said_.find('\n', at) - at);
      if ((lead.empty() || lead.ends_with(" hit ")) && tail.find(", ") != std::string::npos) ++seen;
    }
    return seen;
  }

  bool waitFor(int times, const std::string& report, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(report) < times)
      if (!readSome(deadline)) return false;
    return true;
  }

  bool readSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{output_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const auto got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;
    said_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  void say(const std::string& commands) {
    for (std::size_t done = 0; done < commands.size();) {
      const auto wrote = ::write(commands_, commands.data() + done, commands.size() - done);
      if (wrote <= 0) return;
      done += static_cast<std::size_t>(wrote);
    }
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int output_ = -1;
  int continued_ = 0;
  std::string said_ = "\n";
};

class UdisksRouteServiceStops : public UserToolsTest {
 protected:
  void SetUp() override {
    UserToolsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scratch_ = std::getenv("KAVRI_SCRATCH_DIR");
    ASSERT_NE(processNamed("udisksd"), 0) << "the harness's udisksd is not running";
  }

  void TearDown() override {
    if (udevStopped_) continueUdev();
    if (!IsSkipped() && !serviceOnBus()) startService();
    UserToolsTest::TearDown();
    for (const pid_t pid : started_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Ends udisksd at once, as a crash would.
  void killService() {
    const pid_t pid = processNamed("udisksd");
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // One this test started again is its child, to reap.
    if (std::erase(started_, pid) != 0) ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(eventually([&] { return processNamed("udisksd") == 0 && !serviceOnBus(); }, 60s));
  }

  // Starts udisksd again, as its supervisor would.
  void startService() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/libexec/udisks2/udisksd", "udisksd", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    started_.push_back(pid);
    ASSERT_TRUE(eventually(serviceOnBus, 120s)) << "udisksd did not come back";
  }

  void stopUdev() {
    ASSERT_EQ(::kill(processNamed("systemd-udevd"), SIGSTOP), 0);
    udevStopped_ = true;
  }

  void continueUdev() {
    if (const pid_t udev = processNamed("systemd-udevd")) ::kill(udev, SIGCONT);
    udevStopped_ = false;
  }

  // The attach's exit status and standard error, run beside the test.
  std::future<CommandResult> attachInBackground(const std::filesystem::path& bundle) {
    return std::async(std::launch::async, [this, bundle] {
      return tool(owner_, {"hdiutil", "attach", "-stdinpass", "-plist", bundle.string()}, std::string("pass-word"));
    });
  }

  // A new drive of the owner's, attached with the options, and its helper.
  void attachNew(const std::string& name, const std::vector<std::string>& options = {}) {
    bundle_ = create(name, name);
    ASSERT_FALSE(HasFailure());
    drive_ = attach(owner_, bundle_, options);
    ASSERT_FALSE(HasFailure());
    const auto listing = info(owner_);
    ASSERT_EQ(listing.size(), 1u);
    helper_ = listing[0].helperPid;
  }

  // Whether the owner still reads the image the loop reads, at the loop's
  // offset: the image and offset are taken while the loop is bound.
  std::function<bool()> imageReader(const std::string& device) {
    const auto image = backingFileOf(device);
    const auto offset = std::stoull(sysfsValue(device, "loop/offset"));
    return [this, image, offset] {
      return runAs(owner_, [image, offset] {
        kavri::UniqueFd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
        char block[4096];
        if (!file || ::pread(file.get(), block, sizeof block, static_cast<off_t>(offset)) != sizeof block)
          throw std::runtime_error(std::strerror(errno));
        return std::string();
      }).ok;
    };
  }

  // A file written durably on the attached drive, before the fault.
  void writeKept() {
    const auto wrote = writeAs(owner_, drive_.mountPoint / "kept.bin", kept_, true);
    ASSERT_TRUE(wrote.ok) << wrote.text;
  }

  // Attached again for writing, the drive holds the file as written, and
  // comes back at the folder it had, unless the service lost the record of
  // the folder it made (it alone may remove it); then it is detached.
  void expectKeptOnReattach(bool samePlace = true) {
    const auto again = attach(owner_, bundle_);
    ASSERT_FALSE(HasFailure());
    std::cout << "fault-table-place|" << (again.mountPoint == drive_.mountPoint ? "same" : "beside") << std::endl;
    if (samePlace) {
      EXPECT_EQ(again.mountPoint, drive_.mountPoint) << "the drive came back elsewhere";
    }
    const auto read = readAs(owner_, again.mountPoint / "kept.bin");
    EXPECT_TRUE(read.ok && read.text == kept_) << (read.ok ? "changed" : read.text);
    if (read.ok) {
      verified_ += read.text.size();
      for (std::size_t i = 0; i < kept_.size(); ++i) lost_ += i >= read.text.size() || read.text[i] != kept_[i];
    }
    const auto detached = detach(owner_, again.device);
    EXPECT_EQ(detached.status, 0) << detached.err;
  }

  // One line of the fault table: how long the tool the fault met took, the
  // bytes verified and lost, and the user's first line of words.
  void reportFault(const std::string& fault, std::chrono::steady_clock::duration took, const CommandResult& result) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::cout << "fault-table|" << fault << "|" << ms << "|" << verified_ << "|" << lost_ << "|" << result.status << "|"
              << result.err.substr(0, result.err.find('\n')) << std::endl;
  }

  const std::string kept_ = pattern(1 << 20, 30);
  std::size_t verified_ = 0;
  std::size_t lost_ = 0;
  std::filesystem::path scratch_;
  std::filesystem::path bundle_;
  UserDrive drive_;
  long helper_ = 0;
  std::vector<pid_t> started_;
  bool udevStopped_ = false;
};

TEST_F(UdisksRouteServiceStops, AnAttachWhoseServiceStopsAfterMakingTheLoopSaysSoAndNamesTheLoopOnlyTheAdministratorFrees) {
  const auto bundle = create("KVRLOOPSTOP", "KVRLOOPSTOP");
  ASSERT_FALSE(HasFailure());
  // The service makes the loop and then waits for udev to show it: it is
  // ended in that wait, with the loop made and not recorded as anyone's.
  ASSERT_NO_FATAL_FAILURE(stopUdev());
  const auto began = std::chrono::steady_clock::now();
  auto attaching = attachInBackground(bundle);
  ASSERT_TRUE(eventually([&] { return !ownLoops().empty(); }, 120s)) << "no loop was set up";
  const auto device = *ownLoops().begin();
  const auto readsImage = imageReader(device);
  ASSERT_NO_FATAL_FAILURE(killService());
  // Whether it wrote down who asked before it waited is the service's own
  // race with the kill: it is made to have not.
  std::filesystem::remove("/run/udisks2/loop");
  continueUdev();
  ASSERT_NO_FATAL_FAILURE(startService());
  const auto attached = attaching.get();
  reportFault("udisksd killed in LoopSetup (loop made)", std::chrono::steady_clock::now() - began, attached);

  // The restarted service records the loop as no one's: the owner may not
  // delete it, and the answer says so, names it and the command that frees
  // it, and the drive serves nothing more meanwhile.
  EXPECT_NE(attached.status, 0);
  EXPECT_NE(attached.err.find("the disk service stopped"), std::string::npos) << attached.err;
  EXPECT_EQ(lowercase(attached.err).find("busy"), std::string::npos) << attached.err;
  EXPECT_NE(attached.err.find(device.substr(5) + " stays bound"), std::string::npos) << attached.err;
  EXPECT_NE(attached.err.find("losetup -d " + device), std::string::npos) << attached.err;
  EXPECT_EQ(attached.err.find("eject it with"), std::string::npos) << attached.err;
  EXPECT_EQ(ownLoops(), std::set<std::string>{device});
  EXPECT_FALSE(readsImage()) << "the drive still serves its image";

  // Once the administrator has freed it, the owner ejects the drive, and the
  // service attaches it again at once.
  ASSERT_EQ(runCommand("/sbin/losetup", {"-d", device}).status, 0);
  const auto ejected = detach(owner_, bundle.string(), true);
  EXPECT_EQ(ejected.status, 0) << ejected.err;
  EXPECT_TRUE(eventually([&] { return ownLoops().empty(); }, 60s)) << "loops left: " << loopsLeft();
  EXPECT_TRUE(eventually([] {
    for (const auto& tool : toolsNow())
      if (tool.program == "kavri-diskimage-helper") return false;
    return true;
  }, 60s)) << "the helper still runs";
  EXPECT_TRUE(info(owner_).empty());
  const auto again = attach(owner_, bundle);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(mountedAt(again.mountPoint));
  const auto detached = detach(owner_, again.device);
  EXPECT_EQ(detached.status, 0) << detached.err;
}

TEST_F(UdisksRouteServiceStops, ALoopThatAStalledServiceMakesPastTheBoundIsUndone) {
  const auto bundle = create("KVRLATE", "KVRLATE");
  ASSERT_FALSE(HasFailure());
  // The service is held once it has checked who asks and is about to make
  // the loop: it makes it only after the tool's bound for the call.
  HeldService held(processNamed("udisksd"));
  held.holdAt({"bd_loop_setup_from_fd"});
  ASSERT_TRUE(held.waitUntilRunning(180s)) << held.said();
  const auto began = std::chrono::steady_clock::now();
  auto attaching = attachInBackground(bundle);
  const bool stalled = held.waitUntilHeld(1, 180s);
  if (!stalled && attaching.wait_for(0s) == std::future_status::ready) {
    const auto early = attaching.get();
    FAIL() << "the attach ended first (" << early.status << "): " << early.err << "\n" << held.said();
  }
  ASSERT_TRUE(stalled) << "the service never came to make the loop:\n" << held.said();
  // The call went out before the service was held: past the tool's bound
  // from here, the tool has given up on it.
  std::this_thread::sleep_for(kUdisksCallTimeout);
  // Held again as it answers (the loop made, udev heard), then let go.
  held.holdAt({"g_dbus_method_invocation_return_value", "g_dbus_method_invocation_return_dbus_error"});
  ASSERT_TRUE(held.waitUntilHeld(2, 180s)) << "the service never answered:\n" << held.said();
  held.letGo();
  const auto attached = attaching.get();
  reportFault("udisksd stalled in LoopSetup past the bound", std::chrono::steady_clock::now() - began, attached);

  // Whatever the tool saw, nothing it did not record is left.
  if (attached.status == 0) {
    const auto detached = detach(owner_, bundle.string());
    EXPECT_EQ(detached.status, 0) << detached.err;
  } else {
    EXPECT_NE(attached.err.find("LoopSetup: the disk service did not answer within"), std::string::npos)
        << attached.err;
  }
  EXPECT_EQ(loopsLeft(), "");
  EXPECT_TRUE(info(owner_).empty());
}

TEST_F(UdisksRouteServiceStops, ADriveTheRestartedServiceNoLongerRecordsIsStillEjectedByItsOwnerAlone) {
  ASSERT_NO_FATAL_FAILURE(attachNew("KVRLOST"));
  ASSERT_NO_FATAL_FAILURE(writeKept());
  const auto& drive = drive_;
  const long helper = helper_;

  // What a service that stopped between mounting (or making the loop) and
  // writing down who asked leaves: a mount and a loop it records as no one's.
  // It keeps the record of a mount under /media where it outlives a restart.
  ASSERT_NO_FATAL_FAILURE(killService());
  int forgotten = 0;
  for (const char* record : {"/run/udisks2/mounted-fs", "/var/lib/udisks2/mounted-fs-persistent", "/run/udisks2/loop"})
    forgotten += std::filesystem::remove(record);
  std::string kept;
  std::error_code error;
  for (const char* folder : {"/run/udisks2", "/var/lib/udisks2"})
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) kept += " " + entry.path().string();
  std::cout << "records forgotten: " << forgotten << "; left:" << kept << std::endl;
  ASSERT_GE(forgotten, 2) << "the service keeps its records elsewhere:" << kept;
  ASSERT_NO_FATAL_FAILURE(startService());

  // Another member of the group is refused the owner's drive.
  const auto block = "/org/freedesktop/UDisks2/block_devices/" + drive.device.substr(5);
  const auto theirs = runAs(other_, [&] {
    UdisksClient().unmount(block, false);
    return std::string();
  });
  EXPECT_TRUE(theirs.notAuthorized()) << theirs.errorName << ": " << theirs.text;
  const auto theirLoop = runAs(other_, [&] {
    UdisksClient().deleteLoop(block);
    return std::string();
  });
  EXPECT_TRUE(theirLoop.notAuthorized()) << theirLoop.errorName << ": " << theirLoop.text;
  EXPECT_TRUE(mountedAt(drive.mountPoint));

  const auto began = std::chrono::steady_clock::now();
  const auto detached = detach(owner_, drive.device);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(detached.status, 0) << detached.err;
  expectGone(drive, helper);
  // The folder of a mount the service no longer records stays, root's: the
  // service removes only the folders it recorded, and no call of a user's
  // removes another, so the drive comes back beside it.
  expectKeptOnReattach(false);
  reportFault("mount and loop no longer recorded as the user's", took, detached);
}

TEST_F(UdisksRouteServiceStops, ALoopTheServiceForgotBeforeItsDriveWasMountedIsNamedAsBoundAndServesNothing) {
  ASSERT_NO_FATAL_FAILURE(attachNew("KVRFORGOT", {"-nomount"}));
  const auto device = drive_.device;
  const auto sequence = sysfsValue(device, "diskseq");
  ASSERT_FALSE(backingFileOf(device).empty());
  const auto readsImage = imageReader(device);
  ASSERT_TRUE(readsImage());
  const auto bound = [&] { return sysfsValue(device, "diskseq") == sequence && !backingFileOf(device).empty(); };

  // A service that stopped before it wrote down who set the loop up.
  ASSERT_NO_FATAL_FAILURE(killService());
  ASSERT_TRUE(std::filesystem::remove("/run/udisks2/loop")) << "the service keeps its record of loops elsewhere";
  ASSERT_NO_FATAL_FAILURE(startService());

  const auto began = std::chrono::steady_clock::now();
  const auto forced = detach(owner_, device, true);
  reportFault("loop no longer recorded, never mounted: forced detach", std::chrono::steady_clock::now() - began,
              forced);
  EXPECT_NE(forced.status, 0) << forced.out;
  EXPECT_EQ(forced.out.find("ejected"), std::string::npos) << forced.out;
  EXPECT_NE(forced.err.find(device.substr(5) + " stays bound"), std::string::npos) << forced.err;
  EXPECT_NE(forced.err.find("losetup -d " + device), std::string::npos) << forced.err;
  EXPECT_TRUE(bound()) << "the answer names a loop that is free";
  EXPECT_FALSE(readsImage()) << "the drive still serves its image";
  EXPECT_EQ(info(owner_).size(), 1u) << "a drive whose loop stays bound is no longer listed";

  // Once the administrator has freed the loop, the owner ejects the drive.
  ASSERT_EQ(runCommand("/sbin/losetup", {"-d", device}).status, 0);
  const auto after = detach(owner_, bundle_.string(), true);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(info(owner_).empty());
}

bool helperRuns() {
  for (const auto& tool : toolsNow())
    if (tool.program == "kavri-diskimage-helper") return true;
  return false;
}

// The helper's file system of an attach in progress, in the folder.
bool helperServesIn(const std::filesystem::path& folder) {
  for (const auto& mount : kavri::MountInfo::read())
    if (mount.fsType == "fuse.kavri-diskimage" && mount.mountPoint.rfind(folder.string() + "/", 0) == 0) return true;
  return false;
}

// Killed with its helper up, the attach's tool may have a loop set up over
// the image already, or on its way from the service. The helper must not go
// from under such a loop: that would leave the loop reading a file that no
// longer answers, shown as "/image", where no detach finds it again.
TEST_F(UdisksRouteServiceStops, AnAttachKilledPartwayLeavesNoLoopAndEndsItsHelper) {
  const struct {
    const char* name;
    std::function<bool(const std::filesystem::path&)> killWhen;
  } cases[] = {
      {"once its helper serves the image", [](const std::filesystem::path& scratch) { return helperServesIn(scratch); }},
      {"once a loop reads the image", [this](const std::filesystem::path&) { return !ownLoops().empty(); }},
  };
  for (const auto& kill : cases) {
    SCOPED_TRACE(kill.name);
    const auto bundle = create(std::string("KVRKILL") + std::to_string(&kill - cases), "KVRKILLED");
    ASSERT_FALSE(HasFailure());
    const auto began = std::chrono::steady_clock::now();
    auto attaching = attachInBackground(bundle);
    ASSERT_TRUE(eventually([&] { return kill.killWhen(scratch_); }, 120s)) << "the attach never came so far";
    pid_t tool = 0;
    for (const auto& seen : toolsNow())
      if (seen.program == "hdiutil" && seen.uids.count(owner_.uid)) tool = static_cast<pid_t>(seen.pid);
    ASSERT_NE(tool, 0);
    ASSERT_EQ(::kill(tool, SIGKILL), 0);
    const auto killed = attaching.get();
    EXPECT_NE(killed.status, 0);
    reportFault(std::string("hdiutil attach killed ") + kill.name, std::chrono::steady_clock::now() - began, killed);
    // Each loop over the image still reads it where the tools find it.
    for (const auto& loop : ownLoops()) {
      EXPECT_EQ(backingFileOf(loop).rfind(scratch_.string() + "/", 0), 0u) << loop << " reads " << backingFileOf(loop);
    }

    // The next attach of the drive finishes or undoes what was left, and
    // its detach leaves nothing.
    const auto again = attach(owner_, bundle);
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(mountedAt(again.mountPoint));
    const auto detached = detach(owner_, again.device);
    EXPECT_EQ(detached.status, 0) << detached.err;
    EXPECT_TRUE(eventually([] { return !helperRuns(); }, 60s)) << "a helper of the drive still runs";
    EXPECT_EQ(loopsLeft(), "");
    EXPECT_TRUE(info(owner_).empty());
  }
}

// Whether the loop's file system is mounted anywhere.
bool mountedFrom(const std::string& device) {
  for (const auto& mount : kavri::MountInfo::read())
    if (mount.source == device) return true;
  return false;
}

TEST_F(UdisksRouteServiceStops, AMountWhoseServiceStopsAfterMountingSaysSoAndLeavesNothingMounted) {
  const auto bundle = create("KVRMOUNTSTOP", "KVRMOUNTSTOP");
  ASSERT_FALSE(HasFailure());
  const auto loop = attach(owner_, bundle, {"-nomount"});
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(loop.device.empty());
  // The service mounts and then waits for udev to show the change: it is
  // ended in that wait, with the mount made and not answered.
  ASSERT_NO_FATAL_FAILURE(stopUdev());
  const auto began = std::chrono::steady_clock::now();
  auto mounting = attachInBackground(bundle);
  ASSERT_TRUE(eventually([&] { return mountedFrom(loop.device); }, 120s)) << "the service mounted nothing";
  ASSERT_NO_FATAL_FAILURE(killService());
  continueUdev();
  ASSERT_NO_FATAL_FAILURE(startService());
  const auto mounted = mounting.get();
  reportFault("udisksd killed in Mount (mount made)", std::chrono::steady_clock::now() - began, mounted);

  EXPECT_EQ(mounted.status, kServiceStopped) << mounted.err;
  EXPECT_NE(mounted.err.find("the disk service stopped"), std::string::npos) << mounted.err;
  EXPECT_FALSE(mountedFrom(loop.device)) << "the mount the service made is left";

  const auto detached = detach(owner_, loop.device);
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_TRUE(eventually([&] { return ownLoops().empty(); }, 60s)) << "loops left: " << loopsLeft();
  EXPECT_TRUE(info(owner_).empty());
}

TEST_F(UdisksRouteServiceStops, AnAttachWhoseServiceStaysAwayAfterMountingLeavesNothingOrSaysWhatIsThere) {
  const auto bundle = create("KVRAWAY", "KVRAWAY");
  ASSERT_FALSE(HasFailure());
  // The test's own loops that have a file system mounted.
  const auto mountedLoops = [this] {
    std::vector<std::string> out;
    for (const auto& loop : ownLoops())
      if (mountedFrom(loop)) out.push_back(loop);
    return out;
  };
  // Held as it is about to mount, the service gets no device events from
  // then on: it mounts, waits for udev to show the mount, and is ended in
  // that wait. It comes back only after the attach has answered.
  HeldService held(processNamed("udisksd"));
  held.holdAt({"bd_fs_mount"});
  ASSERT_TRUE(held.waitUntilRunning(180s)) << held.said();
  const auto began = std::chrono::steady_clock::now();
  auto attaching = attachInBackground(bundle);
  ASSERT_TRUE(held.waitUntilHeld(1, 180s)) << "the service never came to mount:\n" << held.said();
  ASSERT_NO_FATAL_FAILURE(stopUdev());
  held.letGo();
  ASSERT_TRUE(eventually([&] { return !mountedLoops().empty(); }, 120s)) << "the service mounted nothing";
  ASSERT_NO_FATAL_FAILURE(killService());
  continueUdev();
  const auto attached = attaching.get();
  const auto took = std::chrono::steady_clock::now() - began;
  const auto mounted = mountedLoops();
  // Only the test's own: other loops come and go beside it.
  const auto left = ownLoops();
  std::cout << "left after the attach: " << left.size() << " loop(s); mounted "
            << (mounted.empty() ? "none" : mounted.front()) << std::endl;

  EXPECT_NE(attached.status, 0) << attached.err;
  if (!left.empty()) {
    // Not undone: the failure says what is there, never that nothing is.
    EXPECT_NE(attached.status, kServiceStopped) << attached.err;
    EXPECT_NE(attached.err.find("the drive could not be taken off again: it is still attached at /dev/loop"),
              std::string::npos)
        << attached.err;
    if (!mounted.empty()) {
      EXPECT_NE(attached.err.find(", mounted at /"), std::string::npos) << attached.err;
    }
    EXPECT_NE(attached.err.find("hdiutil detach " + bundle.string()), std::string::npos) << attached.err;
  }

  // Once the service runs again, the command the failure named takes it off.
  ASSERT_NO_FATAL_FAILURE(startService());
  if (!left.empty()) {
    EXPECT_EQ(info(owner_).size(), 1u);
    const auto detached = detach(owner_, bundle.string());
    EXPECT_EQ(detached.status, 0) << detached.err;
  }
  EXPECT_TRUE(eventually([&] { return ownLoops().empty(); }, 60s)) << "a loop of the drive is left";
  EXPECT_TRUE(info(owner_).empty());
  reportFault("udisksd killed in Mount (mount made), back after the attach answered", took, attached);
}

TEST_F(UdisksRouteServiceStops, ADetachWhoseServiceStopsAtEachStepStillEjectsTheDrive) {
  const struct {
    const char* step;
    std::vector<std::string> attachOptions;
  } steps[] = {
      {"Unmount", {}},
      {"Loop.Delete", {"-nomount"}},
  };
  int round = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    ASSERT_NO_FATAL_FAILURE(attachNew("KVRDETSTOP" + std::to_string(++round), step.attachOptions));
    const bool mounted = step.attachOptions.empty();
    if (mounted) {
      ASSERT_NO_FATAL_FAILURE(writeKept());
    }
    const auto drive = drive_;
    const long helper = helper_;

    // The service takes the step and then waits for udev to show it: it is
    // ended in that wait, with the step taken and not answered.
    ASSERT_NO_FATAL_FAILURE(stopUdev());
    const auto began = std::chrono::steady_clock::now();
    auto detaching = std::async(std::launch::async, [&] { return detach(owner_, drive.device); });
    const auto taken = [&] {
      return mounted ? !mountedFrom(drive.device) : !ownLoops().count(drive.device);
    };
    ASSERT_TRUE(eventually(taken, 120s)) << "the service did not take the step";
    ASSERT_NO_FATAL_FAILURE(killService());
    continueUdev();
    ASSERT_NO_FATAL_FAILURE(startService());
    const auto detached = detaching.get();
    const auto took = std::chrono::steady_clock::now() - began;

    EXPECT_EQ(detached.status, 0) << detached.err;
    expectGone(drive, helper);
    // The restarted service removes the folder of the mount it recorded:
    // the drive comes back where it was.
    if (mounted) expectKeptOnReattach();
    reportFault(std::string("udisksd killed in ") + step.step + " of a detach", took, detached);
  }
}

TEST_F(UdisksRouteServiceStops, WithoutTheDeviceManagerAnAttachSaysWhatIsMissingAndWorksAsSoonAsItIsBack) {
  ASSERT_NO_FATAL_FAILURE(attachNew("KVRNOUDEV"));
  ASSERT_NO_FATAL_FAILURE(writeKept());
  const auto bundle = bundle_;
  const auto drive = drive_;
  const long helper = helper_;

  const pid_t udev = processNamed("systemd-udevd");
  ASSERT_NE(udev, 0);
  ASSERT_EQ(::kill(udev, SIGKILL), 0);
  // Gone, or ended and not yet reaped by the harness.
  ASSERT_TRUE(eventually([&] { return processState(udev) == '?' || processState(udev) == 'Z'; }, 60s));

  // The drive attached before still comes off.
  auto began = std::chrono::steady_clock::now();
  const auto detached = detach(owner_, drive.device);
  reportFault("systemd-udevd gone: detach", std::chrono::steady_clock::now() - began, detached);
  EXPECT_EQ(detached.status, 0) << detached.err;
  expectGone(drive, helper);

  began = std::chrono::steady_clock::now();
  const auto refused = tool(owner_, {"hdiutil", "attach", "-stdinpass", "-plist", bundle.string()}, std::string("pass-word"));
  reportFault("systemd-udevd gone: attach", std::chrono::steady_clock::now() - began, refused);
  EXPECT_EQ(refused.status, 70) << refused.err;
  EXPECT_NE(refused.err.find("systemd-udevd"), std::string::npos) << refused.err;
  EXPECT_EQ(loopsLeft(), "") << "a loop was set up without the device manager";
  EXPECT_TRUE(info(owner_).empty());

  const pid_t started = ::fork();
  if (started == 0) {
    ::execl("/lib/systemd/systemd-udevd", "systemd-udevd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(started, 0);
  started_.push_back(started);
  ASSERT_TRUE(eventually([&] { return processState(started) == 'S'; }, 60s));
  // At once, not some seconds after, with what was written before.
  expectKeptOnReattach();
}

}  // namespace
