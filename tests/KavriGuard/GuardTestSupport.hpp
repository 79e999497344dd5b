// Processes, folders and waits shared by the guard's tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavri::guardtest {

using namespace std::chrono_literals;

// A private home for one test: HOME, XDG_DATA_HOME and XDG_CACHE_HOME point
// into it, so no guard ever sees the real user's folders. Removed on
// destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path productFolder() const { return dataHome() / "Kavri"; }
  std::filesystem::path guardLock() const { return productFolder() / ".kavri-guard.lock"; }
  std::filesystem::path appInstanceLock() const { return productFolder() / ".kavri-single-instance.lock"; }
  // The process environment with the three variables replaced.
  std::vector<std::string> environment() const;

 private:
  std::filesystem::path root_;
};

// A started process with pipes to its standard input and output (standard
// error is the test's own).
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// The exit status (or 128 + signal) once `pid`, a child of this process, has
// ended; nothing when it is still running after `timeout`.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout);
// waitExit that also reports how long the wait took, as the test property
// `property` and on standard output (measured, never asserted).
std::optional<int> timedWaitExit(pid_t pid, std::chrono::milliseconds timeout, const std::string& property);
// Whether `pid` (any process) ends within `timeout`, without reaping it.
bool endsWithin(pid_t pid, std::chrono::milliseconds timeout);

// One line of a child's output, without its end; nothing after `timeout` or at
// the end of output.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout);
void writeLine(int fd, const std::string& line);

// Makes orphaned descendants (a guard whose parent died) children of this
// process, so that the test can reap them and read their exit status.
void becomeSubreaper();

// Kills and reaps every process on the list when it goes out of scope, so a
// failing test leaves nothing running. Each process is held by a process
// descriptor taken when it is added, so a process that has ended (and whose
// id may be in use again) is never signalled by mistake.
class ProcessReaper {
 public:
  ProcessReaper() = default;
  ProcessReaper(const ProcessReaper&) = delete;
  ProcessReaper& operator=(const ProcessReaper&) = delete;
  ~ProcessReaper();
  void add(pid_t pid);

 private:
  struct Entry {
    pid_t pid;
    int pidfd;
  };
  std::vector<Entry> entries_;
};

// What /proc/locks says about `pid` and the flock on `file`.
bool holdsFlock(pid_t pid, const std::filesystem::path& file);
bool waitsForFlock(pid_t pid, const std::filesystem::path& file);

// Polls `condition` every few milliseconds until it holds or `timeout` ends;
// for states of other processes that no descriptor reports.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The guard as built, and the test parent stand-in.
std::filesystem::path guardExecutable();
std::filesystem::path testParentExecutable();

// Whether /proc/<pid>/status lists `signal` as ignored.
bool ignoresSignal(pid_t pid, int signal);

// A test parent (the application's stand-in) and the guard it started with
// its own id. The test must be a subreaper to reap the guard once the parent
// has gone.
struct GuardFamily {
  Child parent;
  pid_t guard = -1;
};

// Starts the test parent, which starts `guard` with its id written as
// `format` ("plain" or "plus"); with an image, the parent attaches it with
// `passphrase` first. Both processes go on `reaper`. Returns once the parent
// reports ready; throws when it does not.
GuardFamily startGuardFamily(ProcessReaper& reaper, const TempHome& home, const std::filesystem::path& guard,
                             const std::string& format = "plain",
                             const std::optional<std::filesystem::path>& image = std::nullopt,
                             const std::string& passphrase = {});

// Ends the parent as a quitting application would (status 0) and reaps it.
void quitParent(GuardFamily& family);
// Ends the parent as a crash would (SIGKILL) and reaps it.
void crashParent(GuardFamily& family);

}  // namespace kavri::guardtest
