#include "SystemKit/ProcessRunner.hpp"

#include "FenwardenCore/ServiceWaitLines.hpp"
#include "FenwardenCore/ToolArguments.hpp"
#include "SystemKit/UniqueFd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace kavri {

namespace {

[[noreturn]] void throwLaunch(int err, const std::filesystem::path& executable) {
  throw std::system_error(err, std::generic_category(), "cannot launch " + executable.string());
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

void makePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec on both ends: a tool started at the same time by another
  // thread must not inherit them, or it would hold this run's pipes open and
  // the reader would never see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
}

// Writing to a tool that already closed its input raises SIGPIPE, which
// would end the whole application or guard. The signal is blocked in this
// thread while writing and a SIGPIPE this write caused is taken back, so the
// failed write only shows as EPIPE, which is ignored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!wasPending_) {
      sigset_t pipeOnly;
      sigemptyset(&pipeOnly);
      sigaddset(&pipeOnly, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeOnly, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_{};
  bool wasPending_ = false;
};

// The caller's environment with LC_ALL=C in place of any LC_ALL it has.
std::vector<std::string> environmentWithCLocale() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "LC_ALL=", 7) != 0) out.emplace_back(*entry);
  out.emplace_back("LC_ALL=C");
  return out;
}

std::int64_t statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

thread_local ProcessRunner::ServiceWaitListener currentListener;

// The complete lines of standard output from `from` on: a tool's word that
// it waits on the disk service is told and taken out. Answers where the
// next line begins.
std::size_t takeServiceWaits(std::vector<std::uint8_t>& output, std::size_t from) {
  for (;;) {
    const auto begin = output.begin() + static_cast<std::ptrdiff_t>(from);
    const auto newline = std::find(begin, output.end(), std::uint8_t{'\n'});
    if (newline == output.end()) return from;
    const std::string_view line(reinterpret_cast<const char*>(output.data() + from),
                                static_cast<std::size_t>(newline - begin) + 1);
    if (const auto seconds = ServiceWaitLines::parse(line)) {
      output.erase(begin, newline + 1);
      if (currentListener) currentListener(*seconds);
      continue;
    }
    from += line.size();
  }
}

// Drains both outputs at once and feeds the input, all from one poll loop,
// so a tool that fills one pipe while it waits on another cannot block
// either side.
void pump(UniqueFd& out, UniqueFd& err, UniqueFd& in, std::span<const std::uint8_t> input, ProcessResult& result) {
  std::size_t written = 0;
  if (in.get() >= 0) {
    if (input.empty()) in.reset();
    else ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  }
  std::array<std::uint8_t, 65536> buffer{};
  std::size_t nextLine = 0;
  while (out.get() >= 0 || err.get() >= 0 || in.get() >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    UniqueFd* owners[3]{};
    auto watch = [&](UniqueFd& fd, short events) {
      if (fd.get() < 0) return;
      fds[count] = pollfd{fd.get(), events, 0};
      owners[count++] = &fd;
    };
    watch(out, POLLIN);
    watch(err, POLLIN);
    watch(in, POLLOUT);
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (&fd == &in) {
        const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        const bool failed = n < 0 && errno != EAGAIN && errno != EINTR;
        if (failed || written == input.size() || (fds[i].revents & (POLLERR | POLLHUP)) != 0) fd.reset();
        continue;
      }
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        auto& sink = (&fd == &out) ? result.stdout : result.stderr;
        sink.insert(sink.end(), buffer.begin(), buffer.begin() + n);
        if (&fd == &out) nextLine = takeServiceWaits(result.stdout, nextLine);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    }
  }
}

}  // namespace

ProcessRunner::ServiceWaitScope::ServiceWaitScope(ServiceWaitListener listen)
    : previous_(std::exchange(currentListener, std::move(listen))) {}

ProcessRunner::ServiceWaitListener ProcessRunner::ServiceWaitScope::current() { return currentListener; }

ProcessRunner::ServiceWaitScope::~ServiceWaitScope() { currentListener = std::move(previous_); }

std::string decodeUTF8Lossy(const std::uint8_t* data, std::size_t size) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(size);
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // The length of the sequence and the allowed range of its second byte
    // (which rules out overlong forms, surrogates and values past U+10FFFF).
    std::size_t length = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, lo = 0xA0;
    else if (b == 0xED) length = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, lo = 0x90;
    else if (b == 0xF4) length = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    if (length == 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    // The maximal well-formed prefix becomes one replacement character.
    std::size_t taken = 1;
    while (taken < length && i + taken < size) {
      const std::uint8_t c = data[i + taken];
      const std::uint8_t low = taken == 1 ? lo : 0x80;
      const std::uint8_t high = taken == 1 ? hi : 0xBF;
      if (c < low || c > high) break;
      ++taken;
    }
    if (taken == length) text.append(reinterpret_cast<const char*>(data + i), length);
    else text += kReplacement;
    i += taken;
  }
  return text;
}

std::string ProcessResult::stdoutString() const { return decodeUTF8Lossy(stdout.data(), stdout.size()); }
std::string ProcessResult::stderrString() const { return decodeUTF8Lossy(stderr.data(), stderr.size()); }

ProcessResult ProcessRunner::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                 const std::optional<SecureBytes>& stdinSecret) {
  ProcessOptions options;
  if (stdinSecret) options.input = stdinSecret->bytes();
  return runWith(executable, arguments, options);
}

ProcessResult ProcessRunner::runWith(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                     const ProcessOptions& options) {
  if (!executable.is_absolute()) throwLaunch(EINVAL, executable);

  Pipe out, err, in;
  makePipe(out);
  makePipe(err);
  if (options.input) makePipe(in);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  else if (!options.inheritInput) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);

  // A tool starts as a fresh process: no signal blocked, and the signals the
  // guard ignores for itself (hang-up, interrupt, terminate, broken pipe) at
  // their defaults, so the tools and the helpers they start can be stopped.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStore;
  argvStore.reserve(arguments.size() + 1);
  argvStore.push_back(executable.string());
  argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environmentStore;
  std::vector<char*> environment;
  if (options.cLocale) {
    environmentStore = environmentWithCLocale();
    for (auto& e : environmentStore) environment.push_back(e.data());
    environment.push_back(nullptr);
  }

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(),
                                    options.cLocale ? environment.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throwLaunch(spawned, executable);

  // Only the tool keeps these ends; end of file arrives when it lets go.
  out.write.reset();
  err.write.reset();
  in.read.reset();

  ProcessResult result;
  {
    SigpipeBlock guard;
    try {
      pump(out.read, err.read, in.write, options.input.value_or(std::span<const std::uint8_t>()), result);
    } catch (...) {
      out.read.reset();
      err.read.reset();
      in.write.reset();
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      throw;
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  result.exitCode = statusOf(status);
  return result;
}

ProcessResult ProcessRunner::runWithArgumentsOnInput(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::optional<SecureBytes>& stdinSecret) {
  const std::string frame = ToolArguments::encode(arguments);
  const std::size_t secretSize = stdinSecret ? stdinSecret->size() : 0;
  SecureBytes input(static_cast<std::ptrdiff_t>(frame.size() + secretSize));
  auto out = input.mutableBytes();
  std::memcpy(out.data(), frame.data(), frame.size());
  if (secretSize > 0) std::memcpy(out.data() + frame.size(), stdinSecret->bytes().data(), secretSize);
  return run(executable, {std::string(ToolArguments::flag)}, input);
}

}  // namespace kavri
