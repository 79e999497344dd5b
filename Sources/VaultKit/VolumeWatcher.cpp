/*
 * Keeps a record of the mounted volumes and passes the path of each one that MountIdTable::update
 * reports to the owner's callback. start() opens the table, fills the record and hands both to a
 * poll loop, whose handler reads the table again on each change. The mutex guards only the two
 * pointers; the record itself is read through a task posted to the loop.
 */
#include "VaultKit/VolumeWatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>

#include "DeviceWatch/PollLoop.hpp"
#include "FenwardenCore/Log.hpp"
#include "VaultKit/MountIdTable.hpp"

namespace kavri {

namespace {

// The open table and what was last read from it; only the loop touches it.
struct MountWatch {
  int fd = -1;
  // Keyed by mount id, so two mounts stacked on one path stay two entries.
  std::map<long, std::string> mounted;
  VolumeWatcher::OnUnmount onUnmount;

  ~MountWatch() {
    if (fd >= 0) ::close(fd);
  }

  std::vector<MountIdTable::Mount> read() const {
    std::string text;
    // The descriptor stays open between changes, so each reading must go back to the start.
    if (::lseek(fd, 0, SEEK_SET) < 0) return {};
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // One read may return only part of the table: 20000 bytes take at least three rounds of this
      // buffer.
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return MountIdTable::parse(text);
  }

  void changed() {
    for (const std::string& path : MountIdTable::update(mounted, read())) onUnmount(path);
  }
};

}  // namespace

VolumeWatcher::VolumeWatcher(OnUnmount onUnmount, std::filesystem::path mountTable)
    : onUnmount_(std::move(onUnmount)), mountTable_(std::move(mountTable)) {}

VolumeWatcher::~VolumeWatcher() { stop(); }

void VolumeWatcher::start() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (loop_) return;
  auto watch = std::make_shared<MountWatch>();
  watch->onUnmount = onUnmount_;
  watch->fd = ::open(mountTable_.c_str(), O_RDONLY | O_CLOEXEC);
  // loop_ is still null here, so a later start() tries again.
  if (watch->fd < 0) {
    Log::process("[KAVRI] volume watcher: cannot open the mount table; volumes are not watched");
    return;
  }
  // The returned paths are dropped: this first reading only sets what later ones are compared
  // with.
  MountIdTable::update(watch->mounted, watch->read());
  watch_ = watch;
  loop_ = PollLoop::create(
      [watch] {
        return PollLoop::Wait{watch->fd, POLLPRI, {}};
      },
      [watch](short revents) {
        if (revents & (POLLPRI | POLLERR)) watch->changed();
      });
  loop_->start("volumewatcher");
}

std::vector<std::string> VolumeWatcher::recordedMountPoints() {
  std::shared_ptr<PollLoop> loop;
  std::shared_ptr<MountWatch> watch;
  {
    // Both pointers are copied so that the wait below runs without the mutex.
    std::lock_guard<std::mutex> guard(mutex_);
    loop = loop_;
    watch = std::static_pointer_cast<MountWatch>(watch_);
  }
  if (!loop) return {};
  auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
  auto future = answer->get_future();
  loop->post([watch, answer] {
    std::vector<std::string> paths;
    for (const auto& [id, path] : watch->mounted) paths.push_back(path);
    answer->set_value(std::move(paths));
  });
  // A loop stopped meanwhile drops the task, and the promise with it.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return {};
  }
}

void VolumeWatcher::stop() {
  std::shared_ptr<PollLoop> loop;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    loop = std::move(loop_);
    watch_.reset();
  }
  // The recorded mounts go with the loop's handlers.
  if (loop) loop->stop();
}

}  // namespace kavri
