// WriteTroubleWatcher: tells its owner when the helper of an attached drive
// records, changes or clears its record of refused writes (the disk that
// holds the drive is full, or its folder refuses writes), so the user hears
// of it while the writes still wait rather than at the lock.
//
// It follows the disk tools' state folder with inotify, on a thread of its
// own: the folder itself and the run-time folder that holds it (both made
// by the first attach, perhaps after start), and in it each attachment's
// folder. The callback runs there and says only
// that something changed; the owner asks the tools what it is, as the
// attachments are known by the tools' listing, never by their folders' names.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace kavri {

class PollLoop;

class WriteTroubleWatcher {
 public:
  using OnChange = std::function<void()>;

  // Default folder: SharedPaths::diskImageStateFolder().
  explicit WriteTroubleWatcher(OnChange onChange, std::filesystem::path stateFolder = {});
  ~WriteTroubleWatcher();
  WriteTroubleWatcher(const WriteTroubleWatcher&) = delete;
  WriteTroubleWatcher& operator=(const WriteTroubleWatcher&) = delete;

  // Watches from now on; nothing when watching already. A record already
  // there is not reported: the owner looks once itself after start.
  void start();
  // Ends watching; no callback runs once it returns. Not from the callback.
  void stop();

 private:
  const OnChange onChange_;
  const std::filesystem::path stateFolder_;
  std::mutex mutex_;
  std::shared_ptr<PollLoop> loop_;
};

}  // namespace kavri
