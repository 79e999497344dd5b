/*
 * Finds what keeps a set of devices busy, in two passes that share the set of the calling process
 * and its ancestors. findHolders takes the holders that DeviceHolders::find reports and marks
 * those in that set. unseenHolders walks /proc and /sys/block for suspects instead, comparing
 * descriptor targets with mount namespaces in use and with sockets that the kernel lists as having
 * data waiting. What it cannot read mostly counts as absent, so its result is a hint for a message
 * and not proof.
 */
#include "DiskImageCore/attach/VolumeHolders.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "DiskImageCore/attach/AttachmentStore.hpp"
#include "DiskImageCore/common/ProcessInfo.hpp"

namespace kavri::diskimage {

namespace {

// Climbs from parent to parent and stops before pid 1, so init is not in the set. A pid met twice
// ends the climb as well, which keeps it finite if processes exit and pids are reused meanwhile.
std::set<pid_t> selfAndAncestors() {
  std::set<pid_t> out;
  for (pid_t pid = ::getpid(); pid > 1 && out.insert(pid).second;) {
    const auto status = processStatus(pid);
    if (!status) break;
    pid = status->parent;
  }
  return out;
}

}  // namespace

// Takes the first line that starts with the key: "pos:\t0\nmnt_id:\t29\n" gives 29. Null when
// there is no such line or its number is missing or does not fit a long.
std::optional<long> parseFdInfoMountId(std::string_view fdinfo) {
  for (std::size_t start = 0; start < fdinfo.size();) {
    auto end = fdinfo.find('\n', start);
    if (end == std::string_view::npos) end = fdinfo.size();
    auto line = fdinfo.substr(start, end - start);
    // For a last line without a newline this lands one past the size, which ends the loop.
    start = end + 1;
    constexpr std::string_view key = "mnt_id:";
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    long value = 0;
    const auto [end2, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end2 == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool mapsUseDevice(std::string_view maps, unsigned major, unsigned minor) {
  return DeviceHolders::mapsUse(maps, {{major, minor}});
}

std::vector<Holder> findHolders(const std::vector<DeviceHolders::Device>& devices, const std::vector<long>& ourGroups,
                                const std::vector<DeviceHolders::Folder>& ourFolders) {
  const auto spared = selfAndAncestors();
  std::vector<Holder> out;
  // An ancestor stays in the list with asking set, so the caller must look at that mark before it
  // ends anyone.
  for (auto& found : DeviceHolders::find(devices, ourGroups, ourFolders))
    out.push_back({found.pid, found.startTime, std::move(found.command), spared.count(found.pid) > 0, found.holds});
  return out;
}

namespace {

// A file that cannot be opened reads as empty. The trailing newline that /proc and /sys texts
// carry must go, or a backing path would name no file.
std::string readSmall(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  auto out = text.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Picks the process folders out of /proc: "1234" passes, "self" does not. It also keeps std::stol
// from throwing on a name without digits.
bool isNumber(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<std::string> linkText(const std::string& path, int* failure = nullptr) {
  char buffer[4096];
  // readlink adds no terminating zero, so the text's length comes from its result.
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) {
    if (failure) *failure = errno;
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The helpers of every attached image: not dumpable, as they hold a key,
// and never a holder of a volume they serve.
std::set<std::pair<pid_t, std::uint64_t>> imageHelpers() {
  // Pid and start time go together, so a process that later got a dead helper's pid is not taken
  // for the helper. If the records cannot be listed the set stays empty.
  std::set<std::pair<pid_t, std::uint64_t>> out;
  try {
    for (const auto& record : listRecords()) out.insert({record.helperPid, record.helperStartTime});
  } catch (const std::exception&) {
  }
  return out;
}

// Loops whose backing file lies on one of the devices, as this namespace
// sees the file.
void addLoopsOver(const std::vector<DeviceHolders::Device>& devices, std::vector<DetachReportLines::Holder>& out) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    // The loop folder is there only while the device is bound to a file, so an unbound loop reads
    // as empty and is skipped.
    const auto backing = readSmall((entry.path() / "loop/backing_file").string());
    if (backing.empty()) continue;
    struct statx status {};
    // The numbers of the device that the file lies on are filled in whatever the mask asks for, so
    // asking for the type is enough.
    if (::statx(AT_FDCWD, backing.c_str(), AT_STATX_DONT_SYNC | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) != 0)
      continue;
    const DeviceHolders::Device device{status.stx_dev_major, status.stx_dev_minor};
    if (std::find(devices.begin(), devices.end(), device) != devices.end())
      out.push_back({DetachReportLines::Kind::loop, 0, "/dev/" + name});
  }
}

// The inodes of the unix sockets that have data waiting to be read, from
// the kernel's socket diagnostics: where descriptors sent with SCM_RIGHTS
// wait while no one takes them.
std::set<unsigned long> socketsWithDataWaiting() {
  std::set<unsigned long> out;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return out;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  // One dump request for unix sockets in every state, asking for the queue lengths along with
  // each.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_show = UDIAG_SHOW_RQLEN;
  if (::send(fd, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
    ::close(fd);
    return out;
  }
  // Walked by offsets, as the netlink macros' casts would have it.
  const auto aligned = [](std::size_t length) { return (length + 3) & ~std::size_t(3); };
  alignas(nlmsghdr) char buffer[32768];
  // The kernel spreads the dump over several datagrams, each holding one or more messages, and
  // ends it with NLMSG_DONE. A failed recv ends the walk with what was gathered so far.
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    const auto total = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
      nlmsghdr header{};
      std::memcpy(&header, buffer + at, sizeof header);
      // A message must cover its own header and end within the bytes received; otherwise the reads
      // below would take in leftovers of the buffer.
      if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > total) break;
      if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const std::size_t body = at + aligned(sizeof header);
      unix_diag_msg answer{};
      if (body + sizeof answer <= at + header.nlmsg_len) {
        std::memcpy(&answer, buffer + body, sizeof answer);
        // Attributes follow the fixed answer: with a header of 16 bytes and an answer of 16, the
        // first one starts 32 bytes into the message.
        for (std::size_t attribute = body + aligned(sizeof answer); attribute + sizeof(rtattr) <= at + header.nlmsg_len;) {
          rtattr head{};
          std::memcpy(&head, buffer + attribute, sizeof head);
          // A length of 0 would leave the offset where it is and the loop would never end.
          if (head.rta_len < sizeof head) break;
          unix_diag_rqlen queue{};
          // A listening socket's queue is of connections, not of messages.
          if (head.rta_type == UNIX_DIAG_RQLEN && head.rta_len >= aligned(sizeof head) + sizeof queue) {
            std::memcpy(&queue, buffer + attribute + aligned(sizeof head), sizeof queue);
            // Unix sockets report their state with TCP's numbers, hence TCP_LISTEN here.
            if (queue.udiag_rqueue > 0 && answer.udiag_state != TCP_LISTEN) out.insert(answer.udiag_ino);
          }
          attribute += aligned(head.rta_len);
        }
      }
      at += aligned(header.nlmsg_len);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<DetachReportLines::Holder> unseenHolders(const std::vector<DeviceHolders::Device>& devices,
                                                     bool explained) {
  using DetachReportLines::Kind;
  std::vector<DetachReportLines::Holder> out;
  const auto spared = selfAndAncestors();
  const auto helpers = imageHelpers();
  const auto waiting = socketsWithDataWaiting();
  const uid_t user = ::getuid();
  // The mount namespaces that processes run in, and those only descriptors keep.
  std::set<std::string> running;
  // Both lists are only collected during the walk. Whether a namespace has no process of its own
  // is known once every process has been seen, as a later one may run in it.
  std::vector<std::pair<pid_t, std::string>> keepers;
  std::vector<std::pair<pid_t, std::string>> parked;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (!isNumber(name)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto process = entry.path().string();
    // Read ahead of the filters below, so that a namespace also counts as running when another
    // user's process or an ancestor is in it, as far as the link can be read.
    if (const auto space = linkText(process + "/ns/mnt")) running.insert(*space);
    const auto status = processStatus(pid);
    const auto uid = DeviceHolders::parseStatusUid(readSmall(process + "/status"));
    // A process that ended meanwhile has no status and is passed over. An unknown uid compares
    // unequal to the user's and is passed over too.
    if (!status || uid != user || spared.count(pid) > 0) continue;
    int failure = 0;
    if (!linkText(process + "/exe", &failure)) {
      // A kernel thread has no program; a process closed to its own user
      // shows none either.
      if (failure == EACCES && helpers.count({pid, status->startTime}) == 0)
        out.push_back({Kind::opaque, pid, readSmall(process + "/comm")});
      continue;
    }
    bool parks = false;
    for (const auto& fd : std::filesystem::directory_iterator(process + "/fd", error)) {
      const auto target = linkText(fd.path().string()).value_or("");
      if (target.rfind("mnt:[", 0) == 0) {
        keepers.push_back({pid, target});
      } else if (!parks && target.rfind("socket:[", 0) == 0) {
        // The inode starts after the 8 characters of "socket:[", and strtoul stops at the bracket:
        // "socket:[5120]" gives 5120.
        const auto inode = std::strtoul(target.c_str() + 8, nullptr, 10);
        if (waiting.count(inode) > 0) {
          parked.push_back({pid, readSmall(process + "/comm")});
          // One waiting socket is enough to name the process, so its other sockets are no longer
          // looked up.
          parks = true;
        }
      }
    }
  }
  // A process may hold several such descriptors; it is named once.
  std::set<pid_t> named;
  for (const auto& [pid, space] : keepers)
    if (running.count(space) == 0 && named.insert(pid).second)
      out.push_back({Kind::namespaces, pid, readSmall("/proc/" + std::to_string(pid) + "/comm")});
  for (const auto& [pid, command] : parked) out.push_back({Kind::parked, pid, command});
  // Taken after the suspects were added, so only a loop can raise the size past it. With 3
  // suspects and no loop both sizes are 3, and the otherUser entry is still added unless explained
  // is set.
  const auto before = out.size();
  addLoopsOver(devices, out);
  // The user's processes above are only suspects: what none of the found
  // holders nor a loop explains may as well be another user's.
  if (!explained && out.size() == before) out.push_back({Kind::otherUser, 0, ""});
  return out;
}

std::string describeHolders(const std::vector<Holder>& holders) {
  std::string text;
  for (const auto& holder : holders) {
    if (!text.empty()) text += ", ";
    text += std::to_string(holder.pid) + " " + holder.command;
  }
  return text;
}

}  // namespace kavri::diskimage
