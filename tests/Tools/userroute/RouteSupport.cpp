/*
 * Lets a test that runs as root take a step as another user and learn how it went. runAs forks;
 * the child, still root, joins the user's session when asked, takes on their groups and ids, runs
 * the step and writes a single report to a pipe. The parent reads that report to its end, reaps
 * the child and splits it into an Outcome. The users themselves come from environment variables
 * through userNamed.
 */
#include "Tools/userroute/RouteSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "DiskImageCore/service/UdisksClient.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage::test {

namespace {

// A step as another user is a child process; it may wait on the service
// several times, each call bounded by the client's own time-out.
constexpr int kStepLimitMs = 180'000;

}  // namespace

bool joinSession(const User& user) {
  const char* sessions = std::getenv("KAVRI_SESSIONS");
  if (!sessions) return false;
  // Writing a process id to cgroup.procs moves that process into the group; for uid 1001 the
  // folder is session-k1001.scope.
  const auto procs = std::string(sessions) + "/session-k" + std::to_string(user.uid) + ".scope/cgroup.procs";
  UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  const auto pid = std::to_string(::getpid());
  return ::write(fd.get(), pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
}

Outcome runAs(const User& user, const std::function<std::string()>& step, Session session) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe", {}};
  const pid_t pid = ::fork();
  if (pid < 0) return {false, "fork", {}};
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    // The order matters: the session is joined while the child is still root, and the groups are
    // set before setuid, which gives up the right to change them.
    if (session == Session::local && !joinSession(user)) {
      report = "E\n\nthe user's session could not be joined";
    } else if (::initgroups(user.name.c_str(), user.gid) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) {
      report = "E\n\nthe user's identity could not be taken";
    } else {
      try {
        report = "O\n\n" + step();
      } catch (const UdisksError& e) {
        report = "E\n" + e.name() + "\n" + e.what();
      } catch (const std::exception& e) {
        report = std::string("E\n\n") + e.what();
      }
    }
    const char* at = report.data();
    std::size_t left = report.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], at, left);
      if (n <= 0) break;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  UniqueFd in(fds[0]);
  std::string report;
  char buffer[4096];
  bool timedOut = false;
  // End of file comes only when the last copy of the write end closes, so a process the step forks
  // and leaves running must close its copy, or this waits out the limit.
  for (;;) {
    pollfd p{in.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kStepLimitMs);
    if (ready == 0) {
      timedOut = true;
      break;
    }
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (timedOut) return {false, "the step did not end within its limit", {}};
  // Only the first two newlines divide the report, so the text may hold more: "O\n\nloop3\n42"
  // gives ok, an empty error name and "loop3\n42".
  const auto first = report.find('\n');
  const auto second = first == std::string::npos ? first : report.find('\n', first + 1);
  if (second == std::string::npos) return {false, "the step reported nothing", {}};
  return {report.substr(0, first) == "O", report.substr(second + 1), report.substr(first + 1, second - first - 1)};
}

const char* routeMissing() {
  if (::geteuid() != 0) return "needs root: the disk service and the scratch users are made for the test";
  if (!std::getenv("KAVRI_USER_ROUTE")) return "run through scripts/user-route-services.sh";
  return nullptr;
}

std::optional<User> userNamed(const char* variable) {
  const char* name = std::getenv(variable);
  if (!name) return std::nullopt;
  const passwd* pw = ::getpwnam(name);
  if (!pw) return std::nullopt;
  return User{name, pw->pw_uid, pw->pw_gid};
}

std::optional<std::pair<User, User>> ownerAndOther() {
  auto owner = userNamed("KAVRI_SCRATCH_USER");
  auto other = userNamed("KAVRI_SCRATCH_USER_OTHER");
  if (!owner || !other) return std::nullopt;
  return std::pair{std::move(*owner), std::move(*other)};
}

}  // namespace kavri::diskimage::test
