/*
 * Starts child processes on pipes, waits for them with deadlines, and reads kernel state under
 * /proc, so that tests can follow a parent and its guard from start to exit. startGuardFamily
 * spawns the parent with a TempHome's environment, then learns the guard's id and the progress of
 * the setup from lines on the parent's output. Ends are seen through process descriptors, which
 * poll reports as readable once the process has terminated. A guard can be reaped here only after
 * its parent has gone and if becomeSubreaper was called first.
 */
#include "GuardTestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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
#include <stdexcept>

extern char** environ;

namespace kavri::guardtest {

namespace fs = std::filesystem;

TempHome::TempHome() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
  // Only this root is created; the home, data and cache folders below it are just paths at this
  // point.
  std::string pattern = (fs::temp_directory_path() / "kavri-guard-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempHome::~TempHome() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ignored);
}

std::vector<std::string> TempHome::environment() const {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    // Inherited entries are dropped rather than followed by a second one, because a lookup
    // normally returns the first match. The "=" is part of the prefix, so a variable such as
    // HOMEPAGE is kept.
    if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=") || text.starts_with("XDG_CACHE_HOME="))
      continue;
    result.emplace_back(text);
  }
  result.push_back("HOME=" + (root_ / "home").string());
  result.push_back("XDG_DATA_HOME=" + dataHome().string());
  result.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
  return result;
}

namespace {

// The result points into the strings, so they must outlive it and stay unchanged. The closing null
// marks the end of the array for posix_spawn.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (const auto& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True as soon as poll reports any event, which includes a hang-up, so a true result on a pipe can
// also mean end of output.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a deadline that is already 3 ms
    // past becomes 0. After EINTR the loop waits only for the time that is left.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children. The dup2 copies on 0 and 1 do not carry
  // the flag and so survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto args = pointers(argv);
  auto env = pointers(environment);
  Child child;
  const int failed = ::posix_spawn(&child.pid, argv.front().c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (failed != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(failed));
  }
  child.input = in[1];
  child.output = out[0];
  return child;
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const int pidfd = openProcess(pid);
  if (pidfd >= 0) {
    readable(pidfd, timeout);
    ::close(pidfd);
  }
  int status = 0;
  // With a descriptor the waiting is already done, so WNOHANG either collects the status or
  // returns 0 for a process that outlived the timeout, which gives nullopt.
  const pid_t reaped = ::waitpid(pid, &status, pidfd >= 0 ? WNOHANG : 0);
  if (reaped != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

std::optional<int> timedWaitExit(pid_t pid, std::chrono::milliseconds timeout, const std::string& property) {
  const auto begin = std::chrono::steady_clock::now();
  const auto status = waitExit(pid, timeout);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  ::testing::Test::RecordProperty(property, static_cast<int>(ms.count()));
  std::cout << property << " = " << ms.count() << " ms\n";
  return status;
}

bool endsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  const int pidfd = openProcess(pid);
  // ESRCH means that the id names no process any more, which counts as ended.
  if (pidfd < 0) return errno == ESRCH;
  const bool ended = readable(pidfd, timeout);
  ::close(pidfd);
  return ended;
}

std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!readable(fd, std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the pipe and the next call
    // starts on the following line. Text cut off by the end of output is dropped.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to child failed");
}

void becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER failed");
}

void ProcessReaper::add(pid_t pid) {
  if (pid > 0) entries_.push_back(Entry{pid, openProcess(pid)});
}

ProcessReaper::~ProcessReaper() {
  for (const auto& entry : entries_) {
    // All are signalled before the first wait, so the processes end in parallel.
    if (entry.pidfd >= 0) ::syscall(SYS_pidfd_send_signal, entry.pidfd, SIGKILL, nullptr, 0);
  }
  // In the order added (a parent before its guard), so that a guard is ours
  // to reap once its parent has gone; ECHILD for anything that is not.
  for (const auto& entry : entries_) {
    if (entry.pidfd < 0) continue;
    readable(entry.pidfd, 10s);
    ::close(entry.pidfd);
    int status = 0;
    ::waitpid(entry.pid, &status, WNOHANG);
  }
}

namespace {

// "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", waiters with "->" after
// the ordinal. Only the inode number is compared: the device numbers there are
// the superblock's, which stat() does not always report (btrfs subvolumes).
bool flockEntry(pid_t pid, const fs::path& file, bool waiter) {
  struct stat info {};
  // A lock file that does not exist yet is simply not locked, so callers can poll until it
  // appears.
  if (::stat(file.c_str(), &info) != 0) return false;
  // The colon makes the whole inode number match: ":678" is not a suffix of "08:01:5678", while
  // ":5678" is.
  const std::string inodeSuffix = ":" + std::to_string(info.st_ino);

  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string ordinal, kind, advisory, mode, owner, inode;
    fields >> ordinal >> kind;
    const bool isWaiter = kind == "->";
    if (isWaiter) fields >> kind;
    fields >> advisory >> mode >> owner >> inode;
    if (kind == "FLOCK" && isWaiter == waiter && owner == std::to_string(pid) && inode.ends_with(inodeSuffix))
      return true;
  }
  return false;
}

}  // namespace

bool holdsFlock(pid_t pid, const fs::path& file) { return flockEntry(pid, file, false); }
bool waitsForFlock(pid_t pid, const fs::path& file) { return flockEntry(pid, file, true); }

fs::path guardExecutable() { return KAVRI_GUARD_EXECUTABLE; }
fs::path testParentExecutable() { return KAVRI_GUARD_TEST_PARENT; }

bool ignoresSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigIgn:")) continue;
    // Signal N is bit N - 1 of the hexadecimal mask: for SIGPIPE, 13, a mask of 1000 shifted right
    // by 12 gives 1. The 7 skips "SigIgn:", and stoull skips the blank after it.
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1)) & 1U;
  }
  return false;
}

GuardFamily startGuardFamily(ProcessReaper& reaper, const TempHome& home, const fs::path& guard,
                             const std::string& format, const std::optional<fs::path>& image,
                             const std::string& passphrase) {
  std::vector<std::string> argv{testParentExecutable().string(), guard.string(), format};
  if (image) {
    argv.push_back("attach");
    argv.push_back(image->string());
  }
  GuardFamily family;
  family.parent = spawn(argv, home.environment());
  // Added before anything below can throw, and before the guard, since the reaper waits in the
  // order of adding.
  reaper.add(family.parent.pid);
  const auto started = readLine(family.parent.output, 10s);
  if (!started || !started->starts_with("guard ")) throw std::runtime_error("test parent did not start a guard");
  family.guard = std::stoi(started->substr(6));
  reaper.add(family.guard);
  if (image) {
    writeLine(family.parent.input, passphrase);
    const auto attached = readLine(family.parent.output, 120s);
    // A timeout or closed output gives nullopt, which differs from any text and so fails here too.
    if (attached != "attached 0") throw std::runtime_error("attach failed: " + attached.value_or("(nothing)"));
  }
  if (readLine(family.parent.output, 120s) != "ready") throw std::runtime_error("test parent not ready");
  return family;
}

void quitParent(GuardFamily& family) {
  writeLine(family.parent.input, "exit");
  if (waitExit(family.parent.pid, 10s) != 0) throw std::runtime_error("test parent did not quit");
}

// waitExit reports SIGKILL as 128 + 9 = 137; any other status, or none within 10 s, throws. The
// guard is left running for the test to wait on.
void crashParent(GuardFamily& family) {
  ::kill(family.parent.pid, SIGKILL);
  if (waitExit(family.parent.pid, 10s) != 128 + SIGKILL) throw std::runtime_error("test parent did not die");
}

}  // namespace kavri::guardtest
