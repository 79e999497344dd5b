// Stands in for the application in the guard's end-to-end tests: it takes the
// single-instance lock as the application does, starts the guard with its own
// process id, optionally attaches a drive image as the
// application would, reports on standard output and then lives until told to
// exit (or until the test kills it).
//
//   KavriGuardTestParent <guard> plain|plus|blocked [attach <image>]
//
// "plus" writes the id with a leading plus sign; "blocked" starts the guard
// with hang-up, interrupt and terminate blocked, as a launcher thread that
// blocks them would.
//
// Standard input: with "attach", the first line is the image's passphrase; any
// later line, or the end of input, makes the process exit with status 0.
// Standard output: "guard <pid>", then for an attach "attached <status>", then
// "ready".
#include "SystemKit/ProcessRunner.hpp"
#include "VolumeKit/GuardCleanup.hpp"
#include "VolumeKit/ToolPaths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

pid_t startGuard(const std::string& guard, const std::string& argument, bool signalsBlocked) {
  // As the application does: standard input and output on the null device.
  // Standard error stays the test's, so a guard that aborts says why.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (signalsBlocked) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&blocked, s);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  std::vector<char*> argv{const_cast<char*>(guard.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, guard.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The application's lock: its file stays when the process ends, the lock
// itself goes with the process.
void holdInstanceLock() {
  const auto path = kavri::GuardCleanup::appInstanceLockURL();
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  const std::string guard = argv[1];
  const std::string format = argv[2];
  holdInstanceLock();
  const std::string pid = std::to_string(::getpid());
  const pid_t guardPID = startGuard(guard, format == "plus" ? "+" + pid : pid, format == "blocked");
  std::cout << "guard " << guardPID << std::endl;
  if (guardPID < 0) return 3;

  std::string line;
  if (argc == 5 && std::string(argv[3]) == "attach") {
    std::getline(std::cin, line);
    const auto passphrase = kavri::SecureBytes::fromText(line);
    const auto result = kavri::ProcessRunner::run(kavri::ToolPaths::current().hdiutil,
                                                  {"attach", "-stdinpass", "-plist", "-noautoopen", argv[4]},
                                                  passphrase);
    if (result.exitCode != 0) std::cerr << result.stderrString();
    std::cout << "attached " << result.exitCode << std::endl;
  }
  std::cout << "ready" << std::endl;
  std::getline(std::cin, line);
  return 0;
}
