#include "DeviceWatch/PollLoop.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>

#include "FenwardenCore/Fatal.hpp"
#include "FenwardenCore/Log.hpp"

namespace kavri {

namespace {

// A handler that throws must not end the watcher; the throw is a bug there.
template <class F>
void runGuarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Log::process(std::string("[KAVRI] unexpected error: ") + e.what());
  } catch (...) {
    Log::process("[KAVRI] unexpected error: non-standard exception in a watcher");
  }
}

}  // namespace

std::shared_ptr<PollLoop> PollLoop::create(Prepare prepare, Ready ready) {
  return std::shared_ptr<PollLoop>(new PollLoop(std::move(prepare), std::move(ready)));
}

void PollLoop::start(std::string name) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (thread_.joinable() || stopping_) return;
  // The thread holds the loop for as long as it runs.
  thread_ = std::thread([self = shared_from_this(), threadName = std::move(name)] {
    ::pthread_setname_np(::pthread_self(), threadName.substr(0, 15).c_str());
    self->run();
  });
  threadID_ = thread_.get_id();
}

PollLoop::PollLoop(Prepare prepare, Ready ready) : prepare_(std::move(prepare)), ready_(std::move(ready)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) fatalError("PollLoop: eventfd failed");
}

PollLoop::~PollLoop() {
  // The last reference can go with the thread's own capture, at the very end
  // of the thread: then there is nothing left to join.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      stop();
    }
  }
  ::close(wake_);
}

void PollLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
}

bool PollLoop::isCurrent() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return threadID_ == std::this_thread::get_id();
}

bool PollLoop::stopping() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopping_;
}

void PollLoop::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    tasks_.clear();
    if (threadID_ == std::this_thread::get_id()) {
      // From inside a handler: the loop ends when the handler returns.
    } else if (thread_.joinable()) {
      thread = std::move(thread_);
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  if (thread.joinable()) thread.join();
}

void PollLoop::run() {
  while (!stopping()) {
    const Wait wait = prepare_();
    pollfd fds[2] = {{wake_, POLLIN, 0}, {wait.fd, wait.events, 0}};
    const int timeout = wait.timeout ? static_cast<int>(wait.timeout->count()) : -1;
    const int n = ::poll(fds, wait.fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) {
      Log::process("[KAVRI] watcher loop: poll failed; the watcher stops");
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto got = ::read(wake_, &count, sizeof count);
    }
    std::deque<Task> tasks;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) break;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
      if (stopping()) break;
      runGuarded(task);
    }
    if (stopping()) break;
    if (n >= 0 && (fds[1].revents || (n == 0 && wait.timeout))) runGuarded([&] { ready_(fds[1].revents); });
  }
  // Handlers may hold their owners; let go of them on the loop's thread.
  prepare_ = nullptr;
  ready_ = nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  tasks_.clear();
}

}  // namespace kavri
