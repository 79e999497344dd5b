/*
 * Runs an external tool to its end and collects its output, error text and exit status. runCommand
 * sets up pipes, arguments and environment before it forks, serves the pipes from one poll loop,
 * then reaps the child. The path it takes can come from systemTool, and the result's message()
 * picks the text worth showing.
 */
#include "DiskImageCore/Command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DiskImageCore/DiskImageError.hpp"
#include "SystemKit/UniqueFd.hpp"

extern char** environ;

namespace kavri::diskimage {

namespace {

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// LC_ALL outranks LANG and the other LC_ variables, so setting it to C keeps the tools' messages
// untranslated. An inherited LC_ALL is dropped first, since with two entries it would be up to the
// tool which one counts.
std::vector<std::string> environmentWithCLocale() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (std::strncmp(*entry, "LC_ALL=", 7) != 0) out.emplace_back(*entry);
  out.emplace_back("LC_ALL=C");
  return out;
}

// Close-on-exec keeps the original ends out of the tool; the copies dup2 makes in the child lose
// the flag and stay open. Without it the tool would hold the write end of its own input and never
// see that input end.
void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throwSystemError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

}  // namespace

// Error output comes first; standard output stands in when the former is empty or only white
// space.
std::string CommandResult::message() const {
  auto text = trim(err);
  return text.empty() ? trim(out) : text;
}

CommandResult runCommand(const std::string& path, const std::vector<std::string>& arguments,
                         std::optional<std::span<const std::uint8_t>> input) {
  UniqueFd outRead, outWrite, errRead, errWrite, inRead, inWrite;
  makePipe(outRead, outWrite);
  makePipe(errRead, errWrite);
  if (input) makePipe(inRead, inWrite);

  // The pointer arrays point into these strings, which must not change or move until execve. All
  // of it is built before the fork, so the child has no need to allocate memory, which could
  // deadlock if another thread held the allocator's lock at the fork.
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  auto environmentText = environmentWithCLocale();
  std::vector<char*> envp;
  for (auto& text : environmentText) envp.push_back(text.data());
  envp.push_back(nullptr);
  const int nullInput = input ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t child = ::fork();
  if (child < 0) throwSystemError("fork", errno);
  if (child == 0) {
    ::dup2(input ? inRead.get() : nullInput, STDIN_FILENO);
    ::dup2(outWrite.get(), STDOUT_FILENO);
    ::dup2(errWrite.get(), STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp.data());
    const char message[] = "cannot start the tool\n";
    (void)!::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(127);
  }
  if (nullInput >= 0) ::close(nullInput);
  // A pipe reports end of file only when every write end is closed. If the parent kept its copies,
  // the loop below would never finish.
  outWrite.reset();
  errWrite.reset();
  inRead.reset();

  // Feed the input and drain both outputs together, so that a tool that
  // fills one pipe while we wait on another can never block either side.
  CommandResult result;
  std::size_t fed = 0;
  // With nothing to feed, closing now gives the tool an immediate end of input.
  if (input && input->empty()) inWrite.reset();
  while (outRead || errRead || inWrite) {
    pollfd fds[3];
    nfds_t count = 0;
    if (outRead) fds[count++] = {outRead.get(), POLLIN, 0};
    if (errRead) fds[count++] = {errRead.get(), POLLIN, 0};
    if (inWrite) fds[count++] = {inWrite.get(), POLLOUT, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inWrite.get()) {
        const ssize_t n = ::write(inWrite.get(), input->data() + fed, input->size() - fed);
        if (n > 0) fed += static_cast<std::size_t>(n);
        if (n < 0 && errno != EINTR && errno != EAGAIN) inWrite.reset();
        if (fed == input->size()) inWrite.reset();
        continue;
      }
      char buffer[16384];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means every writer is gone; that closes this end, and the loop stops once all
      // ends are closed.
      auto& target = fds[i].fd == outRead.get() ? result.out : result.err;
      if (n > 0) {
        target.append(buffer, static_cast<std::size_t>(n));
      } else {
        (fds[i].fd == outRead.get() ? outRead : errRead).reset();
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal gets 128 plus the signal's number, as shells report it: SIGKILL, 9,
  // gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A tool may exit with 127 for its own reasons, so the child's exact message must match too.
  if (result.status == 127 && result.err == "cannot start the tool\n")
    throw DiskImageError(ErrorKind::failed, "cannot start " + path);
  return result;
}

std::string systemTool(const std::string& name) {
  // The first executable match in this fixed order wins; PATH is not consulted.
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string path = std::string(folder) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw DiskImageError(ErrorKind::failed, "the system tool " + name + " is not installed");
}

}  // namespace kavri::diskimage
