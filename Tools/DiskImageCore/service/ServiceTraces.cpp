/*
 * Looks for what is left of the disk service's work in sysfs and /proc, and waits, up to a
 * deadline, for the kernel to show a change. The watches subscribe when constructed and throw away
 * what they receive: a wake says only that something changed. The waiting functions therefore look
 * at the real state again after each wake, and share one polling helper for the time left.
 */
#include "DiskImageCore/service/ServiceTraces.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "DiskImageCore/service/BlockDevices.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

// A file that is missing or cannot be read gives an empty string, which matches no offset and no
// process name below.
std::string firstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<int> loopsOver(const std::filesystem::path& file, std::uint64_t offset) {
  std::error_code error;
  std::vector<int> out;
  // loopsReading() compares whole strings, so links are resolved first; the weak form also accepts
  // a file that no longer exists. On an error the path is empty and matches no loop.
  for (const int index : loopsReading(std::filesystem::weakly_canonical(file, error).string()))
    if (firstLine("/sys/block/" + loopName(index) + "/loop/offset") == std::to_string(offset)) out.push_back(index);
  return out;
}

bool deviceManagerRunning() {
  // hidepid keeps pid 1 from the caller: nothing can be told then.
  if (::access("/proc/1/comm", R_OK) != 0) return true;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto comm = firstLine(entry.path() / "comm");
    if (comm != "systemd-udevd" && comm != "udevd") continue;
    // One that ended and is not yet reaped keeps its name.
    const auto stat = firstLine(entry.path() / "stat");
    // The line reads like "412 (systemd-udevd) S 1": the name may itself hold a parenthesis, so
    // the last one is sought, and the state letter stands two characters after it. A process gone
    // since its name was read gives an empty line and is passed over.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') return true;
  }
  return false;
}

bool isServiceTemporaryMount(const std::filesystem::path& mountPoint) {
  return mountPoint.parent_path() == "/run/udisks2" && mountPoint.filename().string().rfind("temp-mount-", 0) == 0;
}

namespace {

// Waits for fd to be readable (or flagged with events) until the deadline.
bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd watch{fd, events, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With less than a millisecond left this gives up without polling, even if the descriptor is
    // ready.
    if (left.count() <= 0) return false;
    // The cast rounds down, so 2.7 ms left becomes 2; the added one keeps poll from ending before
    // the deadline.
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

DeviceEventWatch::DeviceEventWatch()
    : socket_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT)) {
  // Group 1 carries the kernel's own events, which anyone may read.
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;
  // Without the binding no event would arrive; dropping the socket makes wait() return false at
  // once instead of sitting out the deadline.
  if (socket_ && ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) socket_.reset();
}

bool DeviceEventWatch::wait(std::chrono::steady_clock::time_point deadline) {
  if (!socket_) return false;
  if (!pollUntil(socket_.get(), POLLIN, deadline)) return false;
  char buffer[8192];
  // Empties the queue, so one wake can stand for many events. The socket does not block, so recv
  // fails once nothing is left and ends the loop.
  while (::recv(socket_.get(), buffer, sizeof buffer, 0) > 0) {
  }
  return true;
}

bool waitUntilLoopLetGo(DeviceEventWatch& events, int index, std::uint64_t sequence,
                        std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // An unbound loop has no sequence, which also differs from the given one and counts as let go.
    if (loopSequence(index) != sequence) return true;
    // False may also mean that there is no socket, so the state is read one last time before
    // answering.
    if (!events.wait(deadline)) return loopSequence(index) != sequence;
  }
}

bool waitForFolderRemoval(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline) {
  UniqueFd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // A removal is reported on the parent folder, and the watch is set before the first look so that
  // none slips between. If it cannot be set, a single look decides, with no waiting.
  if (!changes || ::inotify_add_watch(changes.get(), folder.parent_path().c_str(), IN_DELETE | IN_MOVED_FROM) < 0)
    return !std::filesystem::exists(folder);
  for (;;) {
    std::error_code error;
    // An error also makes exists() return false, so it must not be taken for a removal.
    if (!std::filesystem::exists(folder, error) && !error) return true;
    if (!pollUntil(changes.get(), POLLIN, deadline)) return false;
    char buffer[4096];
    // Left unread, these events would make the next poll return at once, and the loop would spin.
    while (::read(changes.get(), buffer, sizeof buffer) > 0) {
    }
  }
}

MountTableWatch::MountTableWatch() : table_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  // The kernel flags the file with POLLPRI at every change of the mount
  // namespace's table after it was last read to its end.
  char buffer[4096];
  if (table_)
    while (::read(table_.get(), buffer, sizeof buffer) > 0) {
    }
}

bool MountTableWatch::wait(std::chrono::steady_clock::time_point deadline, int wake) {
  if (!table_) return false;
  if (wake >= 0) {
    pollfd watch[2]{{table_.get(), POLLPRI, 0}, {wake, POLLIN, 0}};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int ready = ::poll(watch, 2, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      // A readable wake descriptor wins even when the table changed in the same poll.
      if (ready <= 0 || watch[1].revents != 0 || watch[0].revents == 0) return false;
      break;
    }
  } else if (!pollUntil(table_.get(), POLLPRI, deadline)) {
    return false;
  }
  // Read again, so that the next wait waits for the next change.
  ::lseek(table_.get(), 0, SEEK_SET);
  char buffer[4096];
  while (::read(table_.get(), buffer, sizeof buffer) > 0) {
  }
  return true;
}

}  // namespace kavri::diskimage
