#include "DiskImageCore/helper/HelperLauncher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/helper/HelperAccess.hpp"
#include "DiskImageCore/helper/HelperProtocol.hpp"
#include "DiskImageCore/common/Paths.hpp"
#include "DiskImageCore/common/ProcessInfo.hpp"
#include "FenwardenCore/ToolArguments.hpp"
#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

namespace {

constexpr int kStartupTimeoutMs = 30000;

void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwSystemError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

// The helper's status descriptor is one end of a socket pair: it answers
// "ready" on it, and the tool answers back once the attach is complete. Until
// then the helper watches it, so a tool that ends first (killed partway)
// ends its helper too.
void makeStatusChannel(UniqueFd& toolEnd, UniqueFd& helperEnd) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throwSystemError("socketpair", errno);
  toolEnd.reset(fds[0]);
  helperEnd.reset(fds[1]);
}

// The tool's ends of the helpers it started, until it confirms them.
std::mutex pendingMutex;
std::vector<UniqueFd>& pendingHelpers() {
  static std::vector<UniqueFd> pending;
  return pending;
}

void awaitConfirmation(UniqueFd toolEnd) {
  std::lock_guard lock(pendingMutex);
  pendingHelpers().push_back(std::move(toolEnd));
}

// Everything the helper said on its status descriptor, up to its end.
std::string readStatus(int fd) {
  std::string text;
  pollfd watch{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, kStartupTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return text;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
  }
}

// What the helper reads on its standard input: its arguments, then the key.
// Any local user reads a command line; the image's path and whether it is
// served read-only would tell a decoy's wrapper from the placeholder there.
SecureBytes launchInput(const std::filesystem::path& bundle, const std::filesystem::path& serverMount, bool readOnly,
                        const ImageKey& key) {
  const std::string arguments = ToolArguments::encode(
      {std::string(readOnly ? helperprotocol::kReadOnly : helperprotocol::kReadWrite), bundle.string(), serverMount.string()});
  const auto keyFrame = helperprotocol::encodeKeyFrame(key);
  SecureBytes input(static_cast<std::ptrdiff_t>(arguments.size() + keyFrame.size()));
  auto out = input.mutableBytes();
  std::memcpy(out.data(), arguments.data(), arguments.size());
  std::memcpy(out.data() + arguments.size(), keyFrame.bytes().data(), keyFrame.size());
  return input;
}

// The helper needs nothing of its caller's environment (the tool's caller's,
// which may say much about a session); the file-system mount it asks for
// finds its program by a fixed search path.
std::vector<std::string> cleanEnvironment() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}; }

}  // namespace

HelperProcess startHelper(const std::filesystem::path& bundle, const std::filesystem::path& serverMount, bool readOnly,
                          const ImageKey& key) {
  return startHelper(helperExecutable(), bundle, serverMount, readOnly, key);
}

HelperProcess startHelper(const std::filesystem::path& helper, const std::filesystem::path& bundle,
                          const std::filesystem::path& serverMount, bool readOnly, const ImageKey& key) {
  requireHelperRunnable(helper);
  UniqueFd keyRead, keyWrite, statusRead, statusWrite;
  makePipe(keyRead, keyWrite);
  makeStatusChannel(statusRead, statusWrite);
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) throwSystemError("/dev/null", errno);

  // The bare program: nothing on its command line or in its environment
  // tells one image from another.
  std::string program = helper.string();
  char* argv[] = {program.data(), nullptr};
  auto environment = cleanEnvironment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) throwSystemError("fork", errno);
  if (child == 0) {
    // Lift every descriptor out of the way first, so that placing them on 0
    // to 3 cannot clobber one that is still to be placed.
    const int in = ::fcntl(keyRead.get(), F_DUPFD_CLOEXEC, 10);
    const int out = ::fcntl(null.get(), F_DUPFD_CLOEXEC, 10);
    const int status = ::fcntl(statusWrite.get(), F_DUPFD_CLOEXEC, 10);
    if (in < 0 || out < 0 || status < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(out, STDERR_FILENO) < 0 || ::dup2(status, helperprotocol::kStatusFd) < 0)
      ::_exit(127);
    ::close_range(helperprotocol::kStatusFd + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  keyRead.reset();
  statusWrite.reset();
  null.reset();

  const auto frame = launchInput(bundle, serverMount, readOnly, key);
  const auto bytes = frame.bytes();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(keyWrite.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the helper is gone; its status says why
    done += static_cast<std::size_t>(n);
  }
  keyWrite.reset();

  const auto status = readStatus(statusRead.get());
  if (status == helperprotocol::kReady) {
    const auto info = processStatus(child);
    if (info) {
      awaitConfirmation(std::move(statusRead));
      return HelperProcess{child, info->startTime};
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string reason = status.rfind(helperprotocol::kErrorPrefix, 0) == 0
                           ? status.substr(helperprotocol::kErrorPrefix.size())
                           : std::string("the disk-image helper did not start");
  throw DiskImageError(ErrorKind::failed, reason);
}

void confirmStartedHelpers() noexcept {
  std::lock_guard lock(pendingMutex);
  for (auto& toolEnd : pendingHelpers()) {
    const std::string line = std::string(helperprotocol::kAttached) + "\n";
    (void)!::send(toolEnd.get(), line.data(), line.size(), MSG_NOSIGNAL);
  }
  pendingHelpers().clear();
}

}  // namespace kavri::diskimage
