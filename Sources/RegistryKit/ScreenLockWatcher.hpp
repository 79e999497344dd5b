// ScreenLockWatcher: tells its owner when the screen locks. Desktops say it
// in different ways, so it listens to each: logind's Lock signal for this
// process's own session (system bus), and ActiveChanged(true) of the
// freedesktop and GNOME screen savers (session bus). Whatever bus or service
// is missing is simply not heard; nothing fails.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavri {

class PollLoop;

class ScreenLockWatcher {
 public:
  struct Options {
    // Buses to listen on; none: the system and the session bus.
    std::optional<std::string> systemBusAddress;
    std::optional<std::string> sessionBusAddress;
  };

  // onLocked runs on a watcher thread; it should only hand the news on.
  explicit ScreenLockWatcher(std::function<void()> onLocked, Options options = {});
  ~ScreenLockWatcher();
  ScreenLockWatcher(const ScreenLockWatcher&) = delete;
  ScreenLockWatcher& operator=(const ScreenLockWatcher&) = delete;

  // Starts listening; called once.
  void start();
  // Stops listening; safe at any time, more than once.
  void stop();

 private:
  struct Watch;
  const std::function<void()> onLocked_;
  const Options options_;
  std::mutex mutex_;
  bool started_ = false;
  std::vector<std::shared_ptr<Watch>> watches_;
  std::vector<std::shared_ptr<PollLoop>> loops_;
};

}  // namespace kavri
