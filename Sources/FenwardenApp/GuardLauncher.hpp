// Starts the guard program as a child of the application, restarts it two
// seconds after it exits while the application keeps running, at most five
// starts in any sixty seconds, and never once quitting has begun. A start the
// budget refuses, or one that fails to launch, is not retried.
//
// The launcher runs on the main executor; the process start and the clock are
// seams so the restart budget is tested on a manual clock with a fake
// process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenCore/Concurrency/Clock.hpp"
#include "FenwardenCore/Concurrency/Executor.hpp"

namespace kavri {

// One started guard. Destroying it must not end the guard unless the guard
// has already exited.
class GuardProcess {
 public:
  virtual ~GuardProcess() = default;
};

class GuardStarter {
 public:
  virtual ~GuardStarter() = default;
  // Starts `executable` with `arguments`, standard streams on the null
  // device, environment and working folder inherited. Nothing when it could
  // not be started. `onExit` runs on the main thread once the process has
  // exited, whatever its status.
  virtual std::unique_ptr<GuardProcess> start(const std::filesystem::path& executable,
                                              const std::vector<std::string>& arguments,
                                              std::function<void()> onExit) = 0;
};

class GuardLauncher : public std::enable_shared_from_this<GuardLauncher> {
 public:
  static constexpr std::size_t maxStartsPerMinute = 5;
  static constexpr std::chrono::seconds startWindow{60};
  static constexpr std::chrono::seconds restartDelay{2};

  // Where the guard executable is; nothing means no guard runs.
  using Locator = std::function<std::optional<std::filesystem::path>()>;

  static std::shared_ptr<GuardLauncher> create(ExecutorPtr mainExecutor, ClockPtr clock,
                                               std::shared_ptr<GuardStarter> starter, Locator locate,
                                               pid_t applicationPid);

  // The application's launcher: the Qt main thread, the system clock, a
  // QProcess child and the guard from the tool folder. Created on first use
  // and never released (releasing it would end the running guard).
  static GuardLauncher& shared();

  // The tool folder's guard when it is an executable file.
  static std::optional<std::filesystem::path> installedGuard();

  // Blocks until no earlier guard holds its lock file, or `timeout` has
  // passed; polls every 100 ms. Returns at once when the file cannot be
  // opened.
  static void waitForPreviousGuard(std::chrono::milliseconds timeout,
                                   const std::filesystem::path& guardLock);
  static void waitForPreviousGuard(std::chrono::milliseconds timeout);

  bool stopped() const noexcept { return stopped_; }
  void setStopped(bool value) noexcept { stopped_ = value; }

  // Starts the guard when the rules allow it. Main executor.
  void launch();

  bool running() const noexcept { return process_ != nullptr; }
  const std::deque<SteadyTime>& recentStarts() const noexcept { return recentStarts_; }

 private:
  GuardLauncher(ExecutorPtr mainExecutor, ClockPtr clock, std::shared_ptr<GuardStarter> starter, Locator locate,
                pid_t applicationPid);
  void exited();

  ExecutorPtr main_;
  ClockPtr clock_;
  std::shared_ptr<GuardStarter> starter_;
  Locator locate_;
  pid_t pid_;
  std::unique_ptr<GuardProcess> process_;
  bool stopped_ = false;
  std::deque<SteadyTime> recentStarts_;
};

// The production starter: a QProcess kept alive for as long as the guard runs.
std::shared_ptr<GuardStarter> makeQProcessGuardStarter();

}  // namespace kavri
