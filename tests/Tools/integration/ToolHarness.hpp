// Runs the built disk tools as a user of them would, and cleans up after a
// test whatever it left attached: every image under the test's folder is
// force-detached and anything still mounted there is unmounted before the
// folder is removed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DiskImageCore/common/Command.hpp"
#include "Tools/ToolTestSupport.hpp"

namespace kavri::diskimage::test {

struct Entity {
  std::string device;
  std::string hint;
  std::optional<std::string> mountPoint;
};

struct Attached {
  std::vector<Entity> entities;
  std::string wholeDisk() const { return entities.empty() ? "" : entities.front().device; }
  std::string container() const { return entities.size() < 2 ? "" : entities[1].device; }
  std::string mountPoint() const { return entities.size() < 2 ? "" : entities[1].mountPoint.value_or(""); }
};

struct ListedImage {
  std::string imagePath;
  long helperPid = 0;
  long ownerUid = -1;
  std::optional<bool> diskimages2;
  std::optional<bool> writeable;
  std::vector<Entity> entities;
  // What the listing says of writes the drive's folder refused, "" when none.
  std::string writeTrouble;
  std::string writeTroubleError;
};

CommandResult runTool(const std::string& tool, const std::vector<std::string>& arguments,
                      const std::optional<std::string>& input = std::nullopt);
// Runs the tool on a thread and waits for it up to limit; absent when it
// was still running then, after unstick (which must make it end) ran and the
// tool ended. A hung tool so fails its test instead of hanging the run.
std::optional<CommandResult> runToolWithin(const std::string& tool, const std::vector<std::string>& arguments,
                                           const std::optional<std::string>& input, std::chrono::seconds limit,
                                           const std::function<void()>& unstick);
// Polls until the condition holds or the limit passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The built tools' processes (helpers included) that sit in uninterruptible
// sleep now.
std::vector<long> toolsInUninterruptibleSleep();
// Kills every helper still starting for a tool this process ran (one tool
// at a time runs here, so: the bundle's): the way out of a helper that
// holds its callers in the kernel.
void killHelpersOf(const std::filesystem::path& image);
std::vector<Entity> parseEntities(const std::string& plist);
std::vector<ListedImage> listImages();
// The images of an `hdiutil info -plist` listing.
std::vector<ListedImage> parseImages(const std::string& plist);
// The listing's entry for the bundle, if it is attached.
std::optional<ListedImage> findListed(const std::filesystem::path& image);
std::string lowercase(std::string text);
std::string sha256File(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);
// Each band file's name and content hash.
std::map<std::string, std::string> bandHashes(const std::filesystem::path& image);
// Writes length bytes of a seeded pattern, durably unless told otherwise.
void writeFile(const std::filesystem::path& path, std::size_t length, unsigned seed, bool durable = true);
bool processRuns(long pid);
// Whether the loop device (e.g. "/dev/loop3") still reads from any file.
bool loopBound(const std::string& device);
bool mountedAt(const std::filesystem::path& path);

class DiskImageToolsTest : public testing::Test {
 protected:
  void TearDown() override;

  std::filesystem::path create(const std::string& name, const std::string& passphrase = "pass-word",
                               const std::string& size = "512m", const std::string& volumeName = "KAVRI");
  // Attaches with -stdinpass -plist -noautoopen and the extra options given
  // before the image; fails the test when the tool does.
  Attached attach(const std::filesystem::path& image, const std::vector<std::string>& options,
                  const std::string& passphrase = "pass-word");
  Attached attachAt(const std::filesystem::path& image, const std::string& mountFolder,
                    const std::string& passphrase = "pass-word");
  CommandResult detach(const std::string& target, bool force = false);
  std::optional<ListedImage> listed(const std::filesystem::path& image);

  TempDir dir;
};

}  // namespace kavri::diskimage::test
