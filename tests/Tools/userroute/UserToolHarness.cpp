/*
 * Runs the built tools as two unprivileged desktop users and checks, as root, what they leave
 * behind. SetUp makes private folders for both users and then starts a watch on the mount table;
 * the tests' commands go through tool(), which runs a program as one user and brings its status
 * and output back in a single string. A loop counts as ours by the file system its image lies on,
 * recorded while the helper's mount was there, since a loop's number can pass to another program.
 * TearDown lets the tools detach first, and only then kills processes, frees loops and unmounts,
 * in that order.
 */
#include "Tools/userroute/UserToolHarness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage::test {

namespace {

// create and attach both hand this over on standard input, so a bundle made here opens here.
// UserDriveTests spells the same text out for the attach it expects to be refused, and has to
// change with it.
const std::string kPassphrase = "pass-word";

// A file that cannot be opened gives an empty string, the same as an empty first line. The callers
// rely on this for processes and loops that vanish between being listed and being read.
std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Every user id of the process (real, effective, saved, file system).
std::set<uid_t> uidsOf(const std::filesystem::path& proc) {
  // A process that has already gone leaves the set empty.
  std::ifstream in(proc / "status");
  std::string line;
  std::set<uid_t> out;
  while (std::getline(in, line)) {
    // The line holds four numbers after its label: "Uid: 1000 1000 1000 1000" becomes the set
    // {1000}, while a process with one id still at root gives {0, 1000}.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    long uid = 0;
    while (fields >> uid) out.insert(static_cast<uid_t>(uid));
  }
  return out;
}

char stateOf(const std::filesystem::path& proc) {
  const auto text = firstLine(proc / "stat");
  // The name stands in brackets and may itself hold spaces or brackets, so the last closing one is
  // the mark: in "42 (a) b) S 1" the state is S, two characters after it. A process that has gone
  // gives '?'.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The tool's name, when the process is one of the built tools: by its
// program, or by its name when the program can no longer be read.
std::string toolProgram(const std::filesystem::path& proc) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink(proc / "exe", error);
  // A program of the same name in another folder is not one of ours and gives an empty name.
  if (!error) return exe.parent_path() == KAVRI_LIBEXEC_BUILD_DIR ? exe.filename().string() : std::string();
  // The kernel keeps 15 characters of the name.
  const auto name = firstLine(proc / "comm");
  // The longest of the three, kavri-diskimage, is exactly 15 characters, so the kernel's cut
  // leaves it whole. A longer tool name would have to be compared in its shortened form.
  return name == "hdiutil" || name == "diskutil" || name == "kavri-diskimage" ? name : std::string();
}

// Goes on after a short write from where it stopped, and after a signal. Any other error ends it
// silently, so the reader gets a shortened text.
void writeEverything(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void failWith(const std::string& step) {
  throw std::runtime_error(step + ": " + std::strerror(errno));
}

// A comparison of text alone. The added slash keeps /s/t1 from claiming /s/t10/x, and it also
// means that a folder is not within itself.
bool within(const std::string& path, const std::filesystem::path& folder) {
  return path.rfind(folder.string() + "/", 0) == 0;
}

}  // namespace

std::vector<SeenTool> toolsNow() {
  std::vector<SeenTool> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    // Only the entries named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto program = toolProgram(entry.path());
    if (program.empty()) continue;
    // The ids and the state are read after the name, so a process that ends in between is listed
    // with no ids and the state '?'.
    out.push_back({std::stol(name), std::move(program), uidsOf(entry.path()), stateOf(entry.path())});
  }
  return out;
}

ToolWatch::ToolWatch() {
  int stopFds[2];
  int reportFds[2];
  // Close-on-exec keeps both pipes out of programs started during the watch. One that inherited
  // the writing end of the stop pipe would hold it open, and the child would not notice the
  // parent's close.
  if (::pipe2(stopFds, O_CLOEXEC) != 0) return;
  if (::pipe2(reportFds, O_CLOEXEC) != 0) {
    ::close(stopFds[0]);
    ::close(stopFds[1]);
    return;
  }
  pid_ = ::fork();
  // The child gives up its own copy of the stop pipe's writing end first; while it held one, the
  // pipe could never report a hang-up.
  if (pid_ == 0) {
    ::close(stopFds[1]);
    ::close(reportFds[0]);
    std::map<long, SeenTool> seen;
    for (;;) {
      for (auto& now : toolsNow()) {
        auto& known = seen[now.pid];
        if (known.program.empty()) {
          known.pid = now.pid;
          known.program = now.program;
        }
        // Ids are gathered over all sightings, so a tool that ran as root for a moment and then
        // changed user still shows uid 0 in the report.
        known.uids.insert(now.uids.begin(), now.uids.end());
      }
      pollfd p{stopFds[0], POLLIN, 0};
      // The wait is both the 2 ms pause between looks and the stop signal. Nothing is ever written
      // to the pipe: the parent's close raises a hang-up, which poll reports even though only
      // POLLIN was asked for. A process that lives and ends between two looks is missed.
      if (::poll(&p, 1, 2) > 0) break;
    }
    std::string report;
    for (const auto& [pid, tool] : seen) {
      report += std::to_string(pid) + " " + tool.program;
      for (const auto uid : tool.uids) report += " " + std::to_string(uid);
      report += "\n";
    }
    // One line for each process, such as "4711 hdiutil 1000". The child then leaves by _exit, so
    // that it runs none of the exit handlers it shares with the test program.
    writeEverything(reportFds[1], report);
    ::_exit(0);
  }
  ::close(stopFds[0]);
  ::close(reportFds[1]);
  stop_ = stopFds[1];
  report_ = reportFds[0];
  // With no child there is nobody to report: stop sees the negative pid and returns an empty list.
  if (pid_ < 0) {
    ::close(stop_);
    ::close(report_);
    stop_ = report_ = -1;
  }
}

// Ends and reaps the child when a test leaves early. After an explicit stop the pid is -1 and this
// does nothing.
ToolWatch::~ToolWatch() { stop(); }

std::vector<SeenTool> ToolWatch::stop() {
  std::vector<SeenTool> out;
  // Closing the stop pipe makes the child write its report, which is read to its end before the
  // child is waited for. Waiting first could hang both sides once the report outgrew the pipe's
  // buffer.
  if (pid_ <= 0) return out;
  ::close(stop_);
  std::string report;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(report_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report_);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    SeenTool tool;
    fields >> tool.pid >> tool.program;
    long uid = 0;
    while (fields >> uid) tool.uids.insert(static_cast<uid_t>(uid));
    out.push_back(std::move(tool));
  }
  return out;
}

// Returns at once, with -1 if the fork failed, and the script may not have begun by then. The
// script sees the argument as $1, so a path needs no quoting inside the script text.
pid_t startAs(const User& user, const std::string& script, const std::string& argument) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    // The process outlives this call, so it must not keep the test's own standard streams open.
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (!joinSession(user)) ::_exit(124);
    // Groups come before the user id: once root is given up, initgroups and setgid would be
    // refused and root's groups would stay. Each step has its own exit status, from 124 to 127,
    // which tells where a start failed.
    if (::initgroups(user.name.c_str(), user.gid) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(126);
    if (::chdir("/") != 0) ::_exit(125);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", argument.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  // Seeing the end also reaps the process, so this can be true once for a given pid; asked again,
  // waitpid fails and the answer is false. The pid must be a child of this process.
  return eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
}

bool worksIn(pid_t pid, const std::filesystem::path& path) {
  std::error_code error;
  const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
  return !error && (cwd == path.string() || within(cwd, path));
}

char processState(long pid) { return stateOf("/proc/" + std::to_string(pid)); }

std::string sysfsValue(const std::string& device, const std::string& name) {
  // For /dev/loop7 and "loop/dio" this reads /sys/block/loop7/loop/dio. A missing attribute gives
  // an empty string.
  return firstLine("/sys/block/" + std::filesystem::path(device).filename().string() + "/" + name);
}

std::string backingFileOf(const std::string& device) { return sysfsValue(device, "loop/backing_file"); }

// Asks the loop for the device number of the file system its file lies on. That number still
// identifies the helper's mount after the mount has gone, when the path no longer does. A loop
// with no file gives nothing.
std::optional<std::pair<unsigned, unsigned>> loopFileSystemOf(const std::string& device) {
  UniqueFd loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  loop_info64 status{};
  if (!loop || ::ioctl(loop.get(), LOOP_GET_STATUS64, &status) != 0) return std::nullopt;
  const auto recorded = static_cast<dev_t>(status.lo_device);
  return std::make_pair(major(recorded), minor(recorded));
}

OwnImageLoops::OwnImageLoops(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {
  // Opened before the first look: a mount made in between wakes the watch.
  const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  // The destructor writes to this to wake the thread from its endless poll.
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (table < 0 || stop_ < 0) throw std::runtime_error(std::string("cannot watch the mount table: ") + std::strerror(errno));
  // The thread wakes only for changes, so mounts that are already there have to be recorded here.
  noteServed();
  watch_ = std::thread([this, table] {
    // The table reports every mount and unmount in this namespace as an
    // exceptional condition, without being read again.
    pollfd ready[2] = {{table, POLLPRI, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      const int got = ::poll(ready, 2, -1);
      if (got < 0 && errno != EINTR) break;
      if (got <= 0) continue;
      // Stopping is looked at before the mount table, so a steady run of mounts cannot delay the
      // destructor.
      if (ready[1].revents) break;
      if (ready[0].revents) noteServed();
    }
    ::close(table);
  });
}

OwnImageLoops::~OwnImageLoops() {
  const std::uint64_t one = 1;
  // Without this wake-up the join below would wait for ever. The descriptor is closed only after
  // the join, since the thread polls it until then.
  if (::write(stop_, &one, sizeof one) != sizeof one) std::terminate();
  watch_.join();
  ::close(stop_);
}

// Runs on the watching thread and, through now(), on the test's. It only ever adds, so a helper's
// mount that has since gone is still known by its number.
void OwnImageLoops::noteServed() {
  for (const auto& mount : kavri::MountInfo::read()) {
    if (mount.fsType != "fuse.kavri-diskimage") continue;
    for (const auto& folder : folders_) {
      if (!within(mount.mountPoint, folder)) continue;
      // Held for the insertion alone; the mount table is read without it.
      const std::lock_guard lock(mutex_);
      served_.insert({mount.major, mount.minor});
    }
  }
}

std::set<std::string> OwnImageLoops::now() {
  // A mount the watch has not woken for yet.
  noteServed();
  std::set<std::pair<unsigned, unsigned>> served;
  {
    // Works on a copy, so that the walk through the loops below does not hold up the watching
    // thread.
    const std::lock_guard lock(mutex_);
    served = served_;
  }
  std::set<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    const auto device = "/dev/" + name;
    // Only a loop that may read a helper's image is opened to ask: one open
    // here, however short, makes another's Loop.Delete of it wait for us.
    // A helper's image shows in the folders, or, once its mount has gone,
    // as a file at the top of nothing.
    const auto shown = backingFileOf(device);
    const bool mayBeOurs = std::filesystem::path(shown).parent_path() == "/" ||
                           std::any_of(folders_.begin(), folders_.end(), [&](const auto& f) { return within(shown, f); });
    if (shown.empty() || !mayBeOurs) continue;
    const auto read = loopFileSystemOf(device);
    // The path only narrowed the choice; the number decides. Another program's loop on a file in
    // the root folder passes the filter above but lies on no recorded file system.
    if (read && served.count(*read)) out.insert(device);
  }
  return out;
}

CommandResult settleDeviceEvents() { return runCommand(systemTool("udevadm"), {"settle", "--timeout=300"}); }

std::string pattern(std::size_t length, unsigned seed) {
  std::string data(length, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : data) {
    // The arithmetic wraps at 32 bits, so a length and a seed give the same bytes on each run. The
    // top byte is used because the low bits of such a generator repeat soon. With seed 0 the state
    // starts at 1, becomes 1015568748, and the first byte is 60.
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

void UserToolsTest::SetUp() {
  // Comes before anything is made, so runtime_ is still empty and TearDown, which runs after a
  // skip too, returns at once.
  if (const char* why = routeMissing()) GTEST_SKIP() << why;
  auto a = userNamed("KAVRI_SCRATCH_USER");
  auto b = userNamed("KAVRI_SCRATCH_USER_OTHER");
  ASSERT_TRUE(a && b) << "the harness's scratch users are missing";
  owner_ = *a;
  other_ = *b;
  // Short names: the tools keep sockets in the run-time folder.
  static int count = 0;
  ++count;
  const std::filesystem::path scratch = std::getenv("KAVRI_SCRATCH_DIR");
  // Each test in the process has folders of its own, t1 and r1-<uid> for the first, so nothing a
  // test leaves is met by the next.
  folder_ = scratch / ("t" + std::to_string(count));
  std::filesystem::create_directories(folder_);
  ASSERT_EQ(::chown(folder_.c_str(), owner_.uid, owner_.gid), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  for (const auto* user : {&owner_, &other_}) {
    const auto runtime = scratch / ("r" + std::to_string(count) + "-" + std::to_string(user->uid));
    std::filesystem::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    runtime_[user->uid] = runtime;
  }
  const std::string hdiutil = std::string(KAVRI_LIBEXEC_BUILD_DIR) + "/hdiutil";
  // Asked as the user, because root could reach the program through folders that are closed to the
  // user.
  const auto reachable = runAs(owner_, [hdiutil] {
    if (::access(hdiutil.c_str(), X_OK) != 0) failWith(hdiutil);
    return std::string();
  });
  ASSERT_TRUE(reachable.ok) << "the scratch users cannot run the built tools: " << reachable.text;
  // Started last, once the folders it looks in are known, and before a test can attach anything.
  ownLoops_ = std::make_unique<OwnImageLoops>(ourFolders());
}

void UserToolsTest::TearDown() {
  if (runtime_.empty()) return;
  // The holders go first, since a process left in a drive would keep it busy.
  for (const pid_t pid : holders_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  const auto scratchUser = [&](const SeenTool& tool) {
    return tool.uids.count(owner_.uid) != 0 || tool.uids.count(other_.uid) != 0;
  };
  // A helper a test stopped goes on, so that its user's detach can end it.
  for (const auto& tool : toolsNow())
    if (scratchUser(tool)) ::kill(static_cast<pid_t>(tool.pid), SIGCONT);
  for (const auto* user : {&owner_, &other_}) {
    const auto listing = tool(*user, {"hdiutil", "info", "-plist"});
    // A user whose tools no longer answer is left to the clean-up by root below.
    if (listing.status != 0) continue;
    for (const auto& image : parseImages(listing.out))
      if (!image.entities.empty()) detach(*user, image.entities.front().device, true);
  }

  // What the tools could not undo, undone as root. The loops go first:
  // once the helper's mount is gone, a loop's backing file no longer shows
  // where it was, and the loop would be left behind.
  for (const auto& tool : toolsNow())
    if (scratchUser(tool)) ::kill(static_cast<pid_t>(tool.pid), SIGKILL);
  const auto ours = ourFolders();
  std::error_code error;
  auto leftLoops = ownLoops();
  // ownLoops finds the loops on a helper's file system. This walk adds those whose file merely
  // lies in our folders, such as the spare.img loop of UserLimitTests.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    const auto backing = backingFileOf("/dev/" + name);
    for (const auto& folder : ours)
      if (within(backing, folder)) leftLoops.insert("/dev/" + name);
  }
  for (const auto& device : leftLoops) {
    UniqueFd loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    // A loop still in use is only marked to be freed when its last user lets go, which the
    // unmounts below bring about.
    if (loop) ::ioctl(loop.get(), LOOP_CLR_FD, 0);
  }
  ownLoops_.reset();
  auto mounts = kavri::MountInfo::read();
  // Longest path first, so that a mount inside another goes before the one that holds it.
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.mountPoint.size() > b.mountPoint.size(); });
  for (const auto& mount : mounts)
    for (const auto& folder : ours)
      if (within(mount.mountPoint, folder)) ::umount2(mount.mountPoint.c_str(), MNT_DETACH);
}

// The bounds of the clean-up: mounts are undone only inside these folders. The two under /media
// are where the disk service mounts each user's drives.
std::vector<std::filesystem::path> UserToolsTest::ourFolders() const {
  std::vector<std::filesystem::path> out{folder_, "/media/" + owner_.name, "/media/" + other_.name};
  for (const auto& [uid, runtime] : runtime_) out.push_back(runtime);
  return out;
}

CommandResult UserToolsTest::tool(const User& user, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& input) {
  const auto runtime = runtime_.at(user.uid);
  const auto outcome = runAs(user, [&] {
    // The session a desktop gives its user, and nothing of root's.
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("USER", user.name.c_str(), 1);
    ::setenv("LOGNAME", user.name.c_str(), 1);
    ::setenv("HOME", "/nonexistent", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto result = runTool(arguments.front(), {arguments.begin() + 1, arguments.end()}, input);
    // Only one string comes back from runAs, so the status and the length of the output go in
    // front. Status 1, output "abc" and error "no" travel as "1\n3\nabcno".
    return std::to_string(result.status) + "\n" + std::to_string(result.out.size()) + "\n" + result.out + result.err;
  });
  // The tool's own status never arrived; -1 marks that, with the reason as the error text.
  if (!outcome.ok) return {-1, "", outcome.text};
  CommandResult result;
  std::istringstream head(outcome.text);
  std::size_t outSize = 0;
  head >> result.status >> outSize;
  // The body begins after the second line break, at index 4 in that example, so the output is
  // characters 4 to 6 and the error text starts at 7.
  const auto body = outcome.text.find('\n', outcome.text.find('\n') + 1) + 1;
  result.out = outcome.text.substr(body, outSize);
  result.err = outcome.text.substr(std::min(outcome.text.size(), body + outSize));
  return result;
}

std::filesystem::path UserToolsTest::create(const std::string& name, const std::string& volumeName) {
  const auto path = folder_ / (name + ".sparsebundle");
  // The size has to stay above the limits in UserLimitTests, which shrinks to 150 MiB and then
  // asks for 166.
  const auto result = tool(owner_,
                           {"hdiutil", "create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS",
                            "-stdinpass", "-randompass", "-volname", volumeName, "-size", "200m", path.string()},
                           kPassphrase);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is only
  // recorded. Callers check HasFailure before they use the path; the same holds for attach.
  EXPECT_EQ(result.status, 0) << "create: " << result.err;
  return path;
}

UserDrive UserToolsTest::attach(const User& user, const std::filesystem::path& bundle,
                                const std::vector<std::string>& options) {
  std::vector<std::string> arguments{"hdiutil", "attach", "-stdinpass", "-plist"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(bundle.string());
  UserDrive drive;
  drive.result = tool(user, arguments, kPassphrase);
  EXPECT_EQ(drive.result.status, 0) << "attach: " << drive.result.err;
  const auto entities = parseEntities(drive.result.out);
  for (const auto& entity : entities) {
    if (!entity.mountPoint) continue;
    drive.device = entity.device;
    drive.mountPoint = *entity.mountPoint;
  }
  // With -nomount no entity has a mount point, so the first one's device stands for the drive and
  // mountPoint stays empty.
  if (drive.device.empty() && !entities.empty()) drive.device = entities.front().device;
  return drive;
}

// Judges nothing itself, since some callers expect a refusal. The target may be a device, a mount
// point or the bundle's path.
CommandResult UserToolsTest::detach(const User& user, const std::string& target, bool force) {
  std::vector<std::string> arguments{"hdiutil", "detach", target};
  if (force) arguments.push_back("-force");
  return tool(user, arguments);
}

std::vector<ListedImage> UserToolsTest::info(const User& user) {
  const auto result = tool(user, {"hdiutil", "info", "-plist"});
  EXPECT_EQ(result.status, 0) << "info: " << result.err;
  return parseImages(result.out);
}

Outcome UserToolsTest::writeAs(const User& user, const std::filesystem::path& path, const std::string& text,
                               bool durable) {
  return runAs(user, [&] {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) failWith("open " + path.string());
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n <= 0) failWith("write " + path.string());
      done += static_cast<std::size_t>(n);
    }
    // Without the sync the data may still be only in memory, which is what the forced detach test
    // needs for its late.bin.
    if (durable && ::fsync(fd.get()) != 0) failWith("fsync " + path.string());
    return std::string();
  });
}

Outcome UserToolsTest::readAs(const User& user, const std::filesystem::path& path) {
  return runAs(user, [&] {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) failWith("open " + path.string());
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      // The error is thrown rather than returned as a short text, which could pass for the file's
      // content.
      if (n < 0) failWith("read " + path.string());
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  });
}

void UserToolsTest::expectGone(const UserDrive& drive, long helper) {
  EXPECT_FALSE(mountedAt(drive.mountPoint)) << drive.mountPoint;
  const auto ours = ourFolders();
  // Looks at every mount in our folders, not just the drive's, so that a helper's own mount left
  // behind is found too.
  for (const auto& mount : kavri::MountInfo::read())
    for (const auto& folder : ours)
      EXPECT_FALSE(within(mount.mountPoint, folder)) << "left mounted: " << mount.mountPoint << " (" << mount.fsType << ")";
  // The loop let go of the image; another's loop may have taken its number.
  EXPECT_TRUE(eventually([&] { return !ownLoops().count(drive.device); }, std::chrono::seconds(60)))
      << drive.device << " still reads " << backingFileOf(drive.device);
  EXPECT_TRUE(eventually([&] { return !processRuns(helper); }, std::chrono::seconds(60))) << "the helper still runs";
  EXPECT_TRUE(info(owner_).empty()) << "still listed";
}

// Empty before SetUp has finished and again once TearDown has ended the watch.
std::set<std::string> UserToolsTest::ownLoops() { return ownLoops_ ? ownLoops_->now() : std::set<std::string>(); }

std::string UserToolsTest::loopsLeft() {
  std::string out;
  for (const auto& loop : ownLoops()) out += (out.empty() ? "" : ", ") + loop + " (" + backingFileOf(loop) + ")";
  return out;
}

pid_t UserToolsTest::holder(const User& user, const std::string& script, const std::string& argument) {
  const pid_t pid = startAs(user, script, argument);
  // Recorded so that TearDown kills and reaps it. A failed fork is kept out: kill with -1 would
  // signal every process root can reach.
  if (pid > 0) holders_.push_back(pid);
  return pid;
}

}  // namespace kavri::diskimage::test
