// The built disk tools run as the desktop's scratch users beside the private
// disk service, each user with a run-time folder of their own, as a desktop
// session gives them. After each test, whatever it left attached is
// force-detached as its user, and what even that leaves behind (a dead
// helper's mount, a loop, a stopped helper) is undone as root.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DiskImageCore/common/Command.hpp"
#include "Tools/integration/ToolHarness.hpp"
#include "Tools/userroute/RouteSupport.hpp"

namespace kavri::diskimage::test {

// A drive as `hdiutil attach -plist` named it.
struct UserDrive {
  CommandResult result;
  std::string device;  // the loop, /dev/loopN
  std::filesystem::path mountPoint;
};

// A process of the built tools, with every user id it was seen with.
struct SeenTool {
  long pid = 0;
  std::string program;
  std::set<uid_t> uids;
  char state = '?';
};

// The built tools' processes now, as /proc shows them.
std::vector<SeenTool> toolsNow();

// Samples /proc from a child process, from construction until stop(), for
// the built tools' processes: short-lived ones (an attach's tool) are caught
// as well as the helper.
class ToolWatch {
 public:
  ToolWatch();
  ~ToolWatch();
  ToolWatch(const ToolWatch&) = delete;
  ToolWatch& operator=(const ToolWatch&) = delete;
  std::vector<SeenTool> stop();

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int report_ = -1;
};

// /bin/sh -c script with one argument, as the user: a child of the test,
// which reaps it.
pid_t startAs(const User& user, const std::string& script, const std::string& argument);
// Whether the child ended within the limit (and is reaped).
bool endsWithin(pid_t pid, std::chrono::seconds limit);
// Whether the process's working folder lies in path.
bool worksIn(pid_t pid, const std::filesystem::path& path);
// The process's state letter (R, S, D, T...), '?' once it is gone.
char processState(long pid);
// A loop device's attribute under /sys/block/<loop>/ (name as "loop/dio").
std::string sysfsValue(const std::string& device, const std::string& name);
// The file the loop reads from ("" once it is free).
std::string backingFileOf(const std::string& device);
// The device number of the file system the loop reads from, as the kernel
// records it for the loop's file (major, minor); absent for a free loop.
std::optional<std::pair<unsigned, unsigned>> loopFileSystemOf(const std::string& device);

// The loops over the images the test's own helpers serve, told by the file
// system each loop reads as the kernel records it, never by the path shown
// for the loop's file: another user may name a file alike, and once a
// helper's mount has gone the path shows only "/image". A helper's file
// system is noted as it is mounted in one of the folders, from a thread that
// every change of the mount table wakes; it stays noted for the watch's life,
// so a loop left over an image whose helper went still counts.
class OwnImageLoops {
 public:
  explicit OwnImageLoops(std::vector<std::filesystem::path> folders);
  ~OwnImageLoops();
  OwnImageLoops(const OwnImageLoops&) = delete;
  OwnImageLoops& operator=(const OwnImageLoops&) = delete;

  // The bound loops over those images now, as /dev/loopN.
  std::set<std::string> now();

 private:
  void noteServed();

  std::vector<std::filesystem::path> folders_;
  std::mutex mutex_;
  std::set<std::pair<unsigned, unsigned>> served_;
  int stop_ = -1;
  std::thread watch_;
};

// Waits until udevd has handled every device event so far, the programs its
// rules run included.
CommandResult settleDeviceEvents();
// A seeded pattern of length bytes.
std::string pattern(std::size_t length, unsigned seed);

class UserToolsTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The tool as the user, in the user's session; a tool that does not end
  // within minutes fails with status -1.
  CommandResult tool(const User& user, const std::vector<std::string>& arguments,
                     const std::optional<std::string>& input = std::nullopt);
  // A new encrypted bundle in the test's folder, made by the owner.
  std::filesystem::path create(const std::string& name, const std::string& volumeName);
  // Attaches with -stdinpass -plist and the options given; fails the test
  // when the tool does.
  UserDrive attach(const User& user, const std::filesystem::path& bundle, const std::vector<std::string>& options = {});
  CommandResult detach(const User& user, const std::string& target, bool force = false);
  // The user's own `hdiutil info -plist`.
  std::vector<ListedImage> info(const User& user);
  // Writes the file as the user, durably when asked.
  Outcome writeAs(const User& user, const std::filesystem::path& path, const std::string& text, bool durable);
  // The file's content as the user reads it.
  Outcome readAs(const User& user, const std::filesystem::path& path);
  // Nothing of the owner's drive is left: no mount (the helper's included),
  // no loop, no helper, no listing.
  void expectGone(const UserDrive& drive, long helper);
  // A process of the user's kept until the test ends.
  pid_t holder(const User& user, const std::string& script, const std::string& argument);
  // The loops over the images of this test's helpers bound now, whoever
  // else sets up loops meanwhile.
  std::set<std::string> ownLoops();
  // Those loops, each with the file the kernel shows it reads; empty when
  // there are none.
  std::string loopsLeft();

  User owner_;
  User other_;
  std::filesystem::path folder_;

 private:
  // The folders the test's mounts and loops may lie in.
  std::vector<std::filesystem::path> ourFolders() const;

  std::map<uid_t, std::filesystem::path> runtime_;
  std::vector<pid_t> holders_;
  std::unique_ptr<OwnImageLoops> ownLoops_;
};

}  // namespace kavri::diskimage::test
