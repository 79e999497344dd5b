#include "VaultKit/WriteTroubleWatcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "DeviceWatch/PollLoop.hpp"
#include "FenwardenCore/Log.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "SystemKit/SharedPaths.hpp"

namespace kavri {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
constexpr std::uint32_t kStateEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// The helper writes its record beside a temporary name and renames it into
// place, and deletes it once its writes go through again.
constexpr std::uint32_t kAttachmentEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

// The inotify descriptor and what each of its watches stands for; only the
// loop touches it.
struct TroubleWatch {
  int fd = -1;
  fs::path stateFolder;
  // The tools make the run-time folder that holds the state folder only at
  // their first attach: its own parent is watched for it to appear, and to
  // appear again.
  int runtimeWatch = -1;
  int parentWatch = -1;
  int stateWatch = -1;
  std::map<int, fs::path> attachments;
  WriteTroubleWatcher::OnChange onChange;

  ~TroubleWatch() {
    if (fd >= 0) ::close(fd);
  }

  // True when an attachment's folder holds a record already: one written
  // before its folder was watched has no event of its own.
  bool watchAttachment(const fs::path& folder) {
    const int wd = ::inotify_add_watch(fd, folder.c_str(), kAttachmentEvents);
    if (wd >= 0) attachments[wd] = folder;
    std::error_code ignored;
    return fs::exists(folder / ToolContract::writeTroubleFile, ignored);
  }

  // The run-time folder and what it holds already; true when that holds a
  // record.
  bool watchParent() {
    parentWatch = ::inotify_add_watch(fd, stateFolder.parent_path().c_str(), kParentEvents);
    return parentWatch >= 0 && watchStateFolder();
  }

  bool watchStateFolder() {
    stateWatch = ::inotify_add_watch(fd, stateFolder.c_str(), kStateEvents);
    if (stateWatch < 0) return false;
    bool recorded = false;
    std::error_code error;
    for (fs::directory_iterator it(stateFolder, error), end; !error && it != end; it.increment(error)) {
      std::error_code kind;
      if (it->is_directory(kind)) recorded = watchAttachment(it->path()) || recorded;
    }
    return recorded;
  }

  void read() {
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        changed = handle(*event) || changed;
      }
    }
    if (changed) onChange();
  }

  bool handle(const inotify_event& event) {
    const std::string name = event.len > 0 ? std::string(event.name) : std::string();
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were dropped: every folder is looked at afresh.
      for (const auto& [wd, folder] : attachments) ::inotify_rm_watch(fd, wd);
      attachments.clear();
      if (stateWatch >= 0) ::inotify_rm_watch(fd, stateWatch);
      if (parentWatch < 0) watchParent();
      watchStateFolder();
      return true;
    }
    if (event.mask & IN_IGNORED) {
      if (event.wd == stateWatch) stateWatch = -1;
      if (event.wd == parentWatch) parentWatch = -1;
      return attachments.erase(event.wd) > 0;
    }
    if (event.wd == runtimeWatch)
      return parentWatch < 0 && name == stateFolder.parent_path().filename().string() && watchParent();
    if (event.wd == parentWatch) return name == stateFolder.filename().string() && watchStateFolder();
    if (event.wd == stateWatch) return (event.mask & IN_ISDIR) && watchAttachment(stateFolder / name);
    return attachments.contains(event.wd) && name == ToolContract::writeTroubleFile;
  }
};

}  // namespace

WriteTroubleWatcher::WriteTroubleWatcher(OnChange onChange, fs::path stateFolder)
    : onChange_(std::move(onChange)),
      stateFolder_(stateFolder.empty() ? SharedPaths::diskImageStateFolder() : std::move(stateFolder)) {}

WriteTroubleWatcher::~WriteTroubleWatcher() { stop(); }

void WriteTroubleWatcher::start() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (loop_) return;
  auto watch = std::make_shared<TroubleWatch>();
  watch->onChange = onChange_;
  watch->stateFolder = stateFolder_;
  watch->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->fd >= 0) {
    watch->runtimeWatch =
        ::inotify_add_watch(watch->fd, stateFolder_.parent_path().parent_path().c_str(), kParentEvents);
    watch->watchParent();
  }
  if (watch->runtimeWatch < 0 && watch->parentWatch < 0) {
    Log::process("[KAVRI] write-trouble watcher: cannot watch the disk tools' folder; a full disk is told at the lock");
    return;
  }
  loop_ = PollLoop::create([watch] { return PollLoop::Wait{watch->fd, POLLIN, {}}; },
                           [watch](short revents) {
                             if (revents & POLLIN) watch->read();
                           });
  loop_->start("troublewatcher");
}

void WriteTroubleWatcher::stop() {
  std::shared_ptr<PollLoop> loop;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    loop = std::move(loop_);
  }
  if (loop) loop->stop();
}

}  // namespace kavri
