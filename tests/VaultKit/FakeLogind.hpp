// A stand-in for logind's sleep handling on a private bus.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceWatch/FakeBus.hpp"

namespace kavri::test {

// logind as far as the sleep monitor uses it: Inhibit hands out the write end
// of a pipe (logind sees the inhibitor go when every copy is closed), and
// PrepareForSleep is emitted on request.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address, std::uint64_t longestDelayMicros = 5'000'000)
      : service_(address, "org.freedesktop.login1") {
    service_.onMethod("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
                      [this](sd_bus_message* call, sd_bus_message* reply) {
                        const char* what = nullptr;
                        const char* who = nullptr;
                        const char* why = nullptr;
                        const char* mode = nullptr;
                        if (sd_bus_message_read(call, "ssss", &what, &who, &why, &mode) < 0) return -1;
                        int fds[2];
                        if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
                        const int r = sd_bus_message_append(reply, "h", fds[1]);  // sends a copy
                        ::close(fds[1]);
                        std::lock_guard<std::mutex> lock(mutex_);
                        calls_.push_back(std::string(what) + "/" + who + "/" + mode);
                        readEnds_.push_back(fds[0]);
                        changed_.notify_all();
                        return r;
                      });
    service_.onProperty(
        "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "InhibitDelayMaxUSec", "t",
        [longestDelayMicros](sd_bus_message* m) { return sd_bus_message_append(m, "t", longestDelayMicros); });
    started_ = service_.start();
  }
  ~FakeLogind() {
    for (int fd : readEnds_) ::close(fd);
  }

  bool started() const { return started_; }
  void prepareForSleep(bool start) {
    service_.emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                        [start](sd_bus_message* m) { return sd_bus_message_append(m, "b", static_cast<int>(start)); });
  }
  // Waits until `n` inhibitors were taken.
  bool waitForInhibitors(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(300), [&] { return readEnds_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Whether inhibitor i has been released, waiting up to `patience` for it.
  bool released(std::size_t i, std::chrono::milliseconds patience = std::chrono::milliseconds(0)) {
    int fd = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = readEnds_.at(i);
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(patience.count())) == 1 && (p.revents & POLLHUP);
  }

 private:
  FakeBusService service_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<int> readEnds_;
};

}  // namespace kavri::test
