// The detach fallback run by a desktop user against that user's helper,
// which cannot be inspected: the real helper holds a key and the package
// gives it capabilities, so only root may read its /proc/PID/exe. A stand-in
// helper that nobody may read is made undumpable by the kernel the same way.
// Root is needed only to take another user's identity.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../TestSupport.hpp"
#include "SystemKit/ProcessHandle.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void giveTo(const fs::path& folder, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(folder.c_str(), uid, gid), 0) << folder;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// The listing that names the helper as the image's on the device.
std::string listing(const fs::path& image, pid_t helper, uid_t owner, const std::string& device) {
  return test::plistDoc("<dict><key>images</key><array><dict><key>image-path</key><string>" + image.string() +
                        "</string><key>hdid-pid</key><integer>" + std::to_string(helper) +
                        "</integer><key>diskimages2</key><false/><key>owner-uid</key><integer>" +
                        std::to_string(owner) +
                        "</integer><key>system-entities</key><array><dict><key>dev-entry</key><string>" + device +
                        "</string></dict></array></dict></array></dict>");
}

// In the child, as the user; its exit status says how far it got.
enum Step { ended = 0, noIdentity = 10, notStarted, inspectable, notEnded, survived };

int endHelperAsUser(const passwd& user, test::FakeTools& tools, const fs::path& image) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) return noIdentity;
  const auto program = ToolPaths::current().diskImageHelper;
  const pid_t helper = ::fork();
  if (helper == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::execl(program.c_str(), program.c_str(), "serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto handle = ProcessHandle::open(helper);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!handle || handle->command() != "kavri-diskimage") {
    if (std::chrono::steady_clock::now() > deadline) return notStarted;
    std::this_thread::sleep_for(1ms);
  }
  if (DetachFallback::processPath(helper)) return inspectable;

  const std::string device = "/dev/loop987654";
  tools.respond("hdiutil", listing(image, helper, user.pw_uid, device), "", 0, 1);
  tools.respond("hdiutil", listing(image, helper, user.pw_uid, device), "", 0, 2);
  tools.respond("hdiutil", test::plistDoc("<dict><key>images</key><array/></dict>"));
  const bool killed = DetachFallback::killImageHelper(device, {}, 60.0);
  int status = 0;
  if (!killed) ::kill(helper, SIGKILL);
  ::waitpid(helper, &status, 0);
  if (!killed) return notEnded;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? ended : survived;
}

TEST(DetachFallbackAsUser, EndsTheUsersHelperThatTheUserCannotInspect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
  const passwd* found = ::getpwnam("nobody");
  ASSERT_NE(found, nullptr);
  const passwd user = *found;

  test::IsolatedHome home;
  test::FakeTools tools;
  const auto image = home.productFolder() / "h.kavri/container.sparsebundle";
  fs::create_directories(image);
  test::writeText(home.productFolder() / "h.kavri/header.json", "{}");
  // The stand-in helper as root installs it, and then readable by no one.
  const auto program = tools.path("kavri-diskimage-helper");
  const auto fake = fs::read_symlink(program);
  fs::remove(program);
  fs::copy_file(fake, program);
  ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
  // Held while it serves, as the fake tool waits while this exists.
  test::writeText(tools.blockFile("kavri-diskimage-helper", "serve"), "");
  giveTo(home.home(), user.pw_uid, user.pw_gid);
  giveTo(tools.dir(), user.pw_uid, user.pw_gid);
  ASSERT_EQ(::lchown(program.c_str(), 0, 0), 0);

  const pid_t child = ::fork();
  if (child == 0) ::_exit(endHelperAsUser(user, tools, fs::canonical(image)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ended) << "10: identity, 11: not started, 12: inspectable, 13: not ended, 14: survived";
}

}  // namespace
}  // namespace kavri
