// A forced detach of a volume that processes hold: each kind of holder is
// ended, and nothing can read the volume afterwards; what cannot be ended
// keeps the image attached and the detach failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

// A child running sh -c script with one argument.
pid_t startShell(const std::string& script, const std::string& argument) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "sh", argument.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A child that maps the file, closes it and leaves the volume: only the
// mapping holds it.
pid_t startMapper(const std::filesystem::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(126);
    ::close(fd);
    if (::chdir("/") != 0) ::_exit(125);
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  return pid;
}

// Whether the child ended within the limit (and is reaped).
bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether the process's working folder, root or any descriptor is on a
// mount at path.
bool holdsOpen(pid_t pid, const std::filesystem::path& path) {
  const auto proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error))
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind(path.string(), 0) == 0) return true;
  return std::filesystem::read_symlink(proc + "/cwd", error).string().rfind(path.string(), 0) == 0;
}

}  // namespace

TEST_F(DiskImageToolsTest, ForcedDetachEndsEveryKindOfHolderAndLeavesNothingReadable) {
  const auto image = create("held");
  const auto attached = attachAt(image, "mnt");
  const auto mnt = dir / "mnt";
  std::filesystem::create_directory(mnt / "folder");
  writeAll(mnt / "note.txt", "secret note");
  writeFile(mnt / "mapped.bin", 1 << 16, 5);
  const auto helper = listed(image)->helperPid;

  const std::vector<pid_t> holders = {
      // A reader with the file on its standard input.
      startShell("exec sleep 1000 < \"$1\"", (mnt / "note.txt").string()),
      // A shell whose working folder is in the volume, deaf to SIGTERM.
      startShell("cd \"$1\" && trap '' TERM && while :; do sleep 1; done", (mnt / "folder").string()),
      // A writer with an open descriptor.
      startShell("exec 3>>\"$1\"; exec sleep 1000", (mnt / "note.txt").string()),
      startMapper(mnt / "mapped.bin"),
  };
  for (const pid_t pid : holders) ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] {
    return holdsOpen(holders[0], mnt) && holdsOpen(holders[1], mnt) && holdsOpen(holders[2], mnt);
  }));
  std::this_thread::sleep_for(200ms);  // the mapper maps and lets go of its descriptor

  const auto normal = detach(attached.container());
  EXPECT_NE(lowercase(normal.err).find("busy"), std::string::npos) << normal.err;

  // Written but never synced: the forced detach writes it back before it
  // ends anyone.
  writeFile(mnt / "late.bin", 3 << 20, 4, false);
  const auto hash = sha256File(mnt / "late.bin");
  const auto forced = detach(attached.container(), true);
  EXPECT_EQ(forced.status, 0) << forced.err;
  for (const pid_t pid : holders) EXPECT_TRUE(endsWithin(pid, 10s)) << "holder " << pid << " still runs";
  EXPECT_FALSE(listed(image));
  EXPECT_FALSE(mountedAt(mnt));
  EXPECT_TRUE(eventually([&] { return !processRuns(helper); }));
  // No holder was left to keep the file system alive: the loop is free at once.
  EXPECT_FALSE(loopBound(attached.wholeDisk()));

  attachAt(image, "mnt");
  EXPECT_EQ(readText(mnt / "note.txt"), "secret note");
  EXPECT_EQ(sha256File(mnt / "late.bin"), hash);
}

TEST_F(DiskImageToolsTest, ForcedDetachThatCannotEndAHolderFailsAndKeepsTheVolumeAttached) {
  const auto image = create("kept");
  const auto attached = attachAt(image, "mnt");
  writeAll(dir / "mnt" / "held.txt", "in use");
  // The program asking for the detach (here the test, which runs the tool)
  // is never ended: it stands for a holder the tool may not end.
  const int held = ::open((dir / "mnt" / "held.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);

  const auto forced = detach(attached.container(), true);
  EXPECT_NE(forced.status, 0);
  EXPECT_NE(lowercase(forced.err).find("busy"), std::string::npos) << forced.err;
  EXPECT_NE(forced.err.find(std::to_string(::getpid())), std::string::npos) << "names its holder: " << forced.err;
  // Still mounted where it was, not lazily gone from sight while readable.
  EXPECT_TRUE(listed(image));
  EXPECT_TRUE(mountedAt(dir / "mnt"));

  ::close(held);
  const auto again = detach(attached.container(), true);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(listed(image));
  EXPECT_FALSE(loopBound(attached.wholeDisk()));
}
