/*
 * Keeps a guard process running beside the application within a start budget. A launch passes the
 * stop flag, the running check, the executable lookup and the budget before the starter is called;
 * the exit callback clears the process and schedules the next launch through the same checks.
 * Callbacks hold the launcher weakly, so a late exit or timer does nothing once it is gone. A
 * separate helper waits for an earlier guard to let go of its lock file.
 */
#include "FenwardenApp/GuardLauncher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "FenwardenApp/QtMainExecutor.hpp"
#include "VolumeKit/GuardCleanup.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri {

namespace fs = std::filesystem;

std::shared_ptr<GuardLauncher> GuardLauncher::create(ExecutorPtr mainExecutor, ClockPtr clock,
                                                     std::shared_ptr<GuardStarter> starter, Locator locate,
                                                     pid_t applicationPid) {
  return std::shared_ptr<GuardLauncher>(new GuardLauncher(std::move(mainExecutor), std::move(clock),
                                                          std::move(starter), std::move(locate), applicationPid));
}

GuardLauncher::GuardLauncher(ExecutorPtr mainExecutor, ClockPtr clock, std::shared_ptr<GuardStarter> starter,
                             Locator locate, pid_t applicationPid)
    : main_(std::move(mainExecutor)),
      clock_(std::move(clock)),
      starter_(std::move(starter)),
      locate_(std::move(locate)),
      pid_(applicationPid) {}

GuardLauncher& GuardLauncher::shared() {
  // Deliberately leaked: destroying the launcher would destroy the process
  // object of a running guard, and the guard must outlive the application.
  static auto* const launcher = new std::shared_ptr<GuardLauncher>(
      create(QtMainExecutor::create(), systemClock(), makeQProcessGuardStarter(), &GuardLauncher::installedGuard,
             ::getpid()));
  return **launcher;
}

std::optional<fs::path> GuardLauncher::installedGuard() {
  const fs::path guard = ToolPaths::current().guard;
  std::error_code ec;
  // The error code overload keeps a file system failure from throwing; a missing file, a folder or
  // a file without execute permission all count as no guard.
  if (guard.empty() || !fs::is_regular_file(guard, ec) || ::access(guard.c_str(), X_OK) != 0) return std::nullopt;
  return guard;
}

void GuardLauncher::waitForPreviousGuard(std::chrono::milliseconds timeout) {
  waitForPreviousGuard(timeout, GuardCleanup::lockURL());
}

void GuardLauncher::waitForPreviousGuard(std::chrono::milliseconds timeout, const fs::path& guardLock) {
  std::error_code ignored;
  fs::create_directories(guardLock.parent_path(), ignored);
  const int fd = ::open(guardLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only a probe: the lock is given back at once, since the next guard has to be able to take
    // it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      break;
    }
    // Checked after the attempt, so a zero timeout still tries once. The wait may overrun by one
    // pause: with 250 ms, tries fall at about 0, 100, 200 and 300 ms.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(fd);
}

void GuardLauncher::launch() {
  if (stopped_ || process_) return;
  // Looked up again at each launch, and before the budget, so a missing guard uses up no start.
  const auto executable = locate_ ? locate_() : std::nullopt;
  if (!executable) return;

  // Starts at 0, 2, 4, 6 and 8 s fill the budget and a launch at 10 s is refused. At 60 s the
  // first is exactly one window old and drops out, leaving room for one more.
  const SteadyTime now = clock_->now();
  while (!recentStarts_.empty() && now - recentStarts_.front() >= startWindow) recentStarts_.pop_front();
  if (recentStarts_.size() >= maxStartsPerMinute) return;
  recentStarts_.push_back(now);  // counts even when the start fails

  std::weak_ptr<GuardLauncher> weak = weak_from_this();
  // If the starter returns nothing, the process stays null and a later call may try again.
  process_ = starter_->start(*executable, {std::to_string(pid_)}, [weak] {
    if (auto self = weak.lock()) self->exited();
  });
}

void GuardLauncher::exited() {
  // Cleared first, because launch returns early while a process is set. The stop flag is read
  // again when the timer fires, so quitting during the delay still prevents the restart.
  process_.reset();
  std::weak_ptr<GuardLauncher> weak = weak_from_this();
  clock_->schedule(restartDelay, main_, [weak] {
    if (auto self = weak.lock()) self->launch();
  });
}

}  // namespace kavri
