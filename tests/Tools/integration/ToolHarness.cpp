/*
 * Runs the built command-line tools as child processes and turns their plist output, together with
 * what /proc, /sys and the mount table show, into values the tests can check. The fixture's
 * create, attach and detach go through runTool; attach and listImages then parse what was printed.
 * State is read afresh at each call, so tests wrap checks on slow changes in eventually. TearDown
 * force-detaches the images that are still listed under the test's folder, then unmounts whatever
 * is left there.
 */
#include "ToolHarness.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "FenwardenCore/MountInfo.hpp"
#include "SystemKit/PropertyList.hpp"

namespace kavri::diskimage::test {

// An absent input and an empty one differ: no value runs the command without input, while an empty
// string is handed over as input of length zero.
CommandResult runTool(const std::string& tool, const std::vector<std::string>& arguments,
                      const std::optional<std::string>& input) {
  const std::string path = std::string(KAVRI_LIBEXEC_BUILD_DIR) + "/" + tool;
  if (!input) return runCommand(path, arguments);
  return runCommand(path, arguments, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input->data()), input->size()));
}

// Runs the tool on a thread of its own so that the wait can be bounded. Past the limit the result
// is dropped and nullopt returned, even if the tool then ends well.
std::optional<CommandResult> runToolWithin(const std::string& tool, const std::vector<std::string>& arguments,
                                           const std::optional<std::string>& input, std::chrono::seconds limit,
                                           const std::function<void()>& unstick) {
  std::promise<CommandResult> promise;
  auto future = promise.get_future();
  std::thread worker([&] { promise.set_value(runTool(tool, arguments, input)); });
  const bool inTime = future.wait_for(limit) == std::future_status::ready;
  // Must come before the join, which waits for the tool with no limit: unstick has to remove
  // whatever holds the tool up.
  if (!inTime) unstick();
  worker.join();
  if (!inTime) return std::nullopt;
  return future.get();
}

// The condition is tried at least once, even with a limit of zero. The limit is looked at only
// between tries, so a slow condition can overrun it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

// Each process whose program lies in the tools' folder, with its state.
std::vector<std::pair<long, char>> toolProcesses() {
  std::vector<std::pair<long, char>> out;
  std::error_code error;
  const std::filesystem::path folder = KAVRI_LIBEXEC_BUILD_DIR;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    // Only process folders have names made of digits alone; this also keeps std::stol below from
    // throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    // A process can end during the walk, or have no readable program link; it is passed over, not
    // treated as an error.
    if (linkError || exe.parent_path() != folder) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is sought. In "42 (a) b) S 7" it is at index 8, the state S at 10 and the parent 7
    // at 12.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) continue;
    out.emplace_back(std::stol(name), text[close + 2]);
  }
  return out;
}

// Gives 0 when the process is gone or its line cannot be read, so callers test for a value above
// 0.
long parentOf(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  return std::strtol(text.c_str() + close + 4, nullptr, 10);
}

std::string commandLineOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel separates the arguments with null bytes; spaces make them one line of text.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

}  // namespace

// State D is a sleep that signals do not interrupt, so a tool found here could not be ended even
// by SIGKILL.
std::vector<long> toolsInUninterruptibleSleep() {
  std::vector<long> out;
  for (const auto& [pid, state] : toolProcesses())
    if (state == 'D') out.push_back(pid);
  return out;
}

// Chooses by descent, not by image: the helper's parent must be a tool whose own parent is this
// process. A helper whose tool has exited has a new parent and is left alone.
void killHelpersOf(const std::filesystem::path& /*image*/) {
  // A helper's command line names no image; one still starting is the child
  // of the tool this process ran, which this process waits on.
  for (const auto& [pid, state] : toolProcesses()) {
    if (commandLineOf(pid).find("kavri-diskimage-helper") == std::string::npos) continue;
    const long tool = parentOf(pid);
    if (tool > 0 && parentOf(tool) == static_cast<long>(::getpid())) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

namespace {
std::vector<Entity> entitiesOf(const PlistNode& array) {
  std::vector<Entity> out;
  for (std::size_t i = 0; i < array.count(); ++i) {
    const auto item = array.item(i);
    // A missing device or hint becomes an empty string, but a missing mount point stays without a
    // value, so an unmounted entity can be told apart.
    out.push_back(Entity{item["dev-entry"].string().value_or(""), item["content-hint"].string().value_or(""),
                         item["mount-point"].string()});
  }
  return out;
}
}  // namespace

// Text that is no plist, or has no entity array, gives an empty list and no test failure.
std::vector<Entity> parseEntities(const std::string& text) {
  const auto plist = Plist::parse(text);
  if (!plist) return {};
  const auto array = plist->root()["system-entities"].asArray();
  return array ? entitiesOf(*array) : std::vector<Entity>{};
}

// Not a plain read: the tool's listing also clears away images whose helper has died. A nonzero
// status is recorded as a failure, yet the output is still parsed.
std::vector<ListedImage> listImages() {
  const auto result = runTool("hdiutil", {"info", "-plist"});
  EXPECT_EQ(result.status, 0) << result.err;
  return parseImages(result.out);
}

std::vector<ListedImage> parseImages(const std::string& text) {
  std::vector<ListedImage> out;
  const auto plist = Plist::parse(text);
  if (!plist) return out;
  const auto images = plist->root()["images"].asArray();
  // The test of images in the condition covers a plist without that array, which yields an empty
  // list.
  for (std::size_t i = 0; images && i < images->count(); ++i) {
    const auto image = images->item(i);
    ListedImage entry;
    entry.imagePath = image["image-path"].string().value_or("");
    entry.helperPid = static_cast<long>(image["hdid-pid"].unsignedInteger().value_or(0));
    // A missing owner becomes -1, since 0 would read as root; a missing helper pid can be 0.
    entry.ownerUid = static_cast<long>(image["owner-uid"].unsignedInteger().value_or(static_cast<std::uint64_t>(-1)));
    entry.diskimages2 = image["diskimages2"].boolean();
    entry.writeable = image["writeable"].boolean();
    entry.writeTrouble = image["write-trouble"].string().value_or("");
    entry.writeTroubleError = image["write-trouble-error"].string().value_or("");
    if (const auto entities = image["system-entities"].asArray()) entry.entities = entitiesOf(*entities);
    out.push_back(std::move(entry));
  }
  return out;
}

std::string lowercase(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string sha256File(const std::filesystem::path& path) { return sha256Hex(readAll(path)); }

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keyed by file name, so two snapshots can be compared directly to find bands that were added,
// removed or changed. A missing bands folder throws.
std::map<std::string, std::string> bandHashes(const std::filesystem::path& image) {
  std::map<std::string, std::string> out;
  for (const auto& band : std::filesystem::directory_iterator(image / "bands"))
    out[band.path().filename()] = sha256File(band.path());
  return out;
}

// The bytes depend only on length and seed, so a test can write the same content again. The
// ASSERTs leave this function alone; the calling test runs on unless it checks HasFailure.
void writeFile(const std::filesystem::path& path, std::size_t length, unsigned seed, bool durable) {
  std::string data(length, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : data) {
    state = state * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat quickly. With seed 0 the
    // state starts at 1, becomes 1015568748, and the first byte is 60.
    c = static_cast<char>(state >> 24);
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  ASSERT_EQ(std::fflush(file), 0);
  // fflush only hands the data to the kernel; without the fsync it may still sit in the page
  // cache, which some tests want.
  if (durable) {
    ASSERT_EQ(::fsync(fileno(file)), 0);
  }
  std::fclose(file);
}

// A zombie counts as ended: a killed process keeps its /proc entry until its parent reaps it.
bool processRuns(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The kernel shows backing_file only while the loop has a file bound, so a failed read means that
// it is free.
bool loopBound(const std::string& device) {
  const auto name = std::filesystem::path(device).filename().string();
  std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
  std::string line;
  return static_cast<bool>(std::getline(backing, line)) && !line.empty();
}

bool mountedAt(const std::filesystem::path& path) {
  for (const auto& mount : kavri::MountInfo::read())
    if (mount.mountPoint == path.string()) return true;
  return false;
}

void DiskImageToolsTest::TearDown() {
  // The closing slash keeps a neighbour out: "/tmp/a/" is no prefix of "/tmp/ab/x".
  const auto root = dir.path().string() + "/";
  for (const auto& image : listImages()) {
    if (image.imagePath.rfind(root, 0) != 0 || image.entities.empty()) continue;
    runTool("hdiutil", {"detach", image.entities.front().device, "-force"});
  }
  // Anything still mounted under the folder would be emptied by its removal.
  auto mounts = kavri::MountInfo::read();
  // Longer paths come first, so a mount nested in another goes before the one that holds it.
  std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.mountPoint.size() > b.mountPoint.size(); });
  for (const auto& mount : mounts)
    if (mount.mountPoint.rfind(root, 0) == 0) ::umount2(mount.mountPoint.c_str(), MNT_DETACH);
}

// Returns the path even when creation failed; the failure is only recorded, so a test that must
// stop checks HasFailure.
std::filesystem::path DiskImageToolsTest::create(const std::string& name, const std::string& passphrase,
                                                 const std::string& size, const std::string& volumeName) {
  const auto path = dir / (name + ".sparsebundle");
  const auto result = runTool("hdiutil",
                              {"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS", "-stdinpass",
                               "-volname", volumeName, "-size", size, path.string()},
                              passphrase);
  EXPECT_EQ(result.status, 0) << result.err;
  return path;
}

// Expects success and returns no entities if nothing could be parsed. Tests of a refused attach
// run the tool themselves.
Attached DiskImageToolsTest::attach(const std::filesystem::path& image, const std::vector<std::string>& options,
                                    const std::string& passphrase) {
  std::vector<std::string> arguments{"attach", "-stdinpass", "-plist", "-noautoopen"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(image.string());
  const auto result = runTool("hdiutil", arguments, passphrase);
  EXPECT_EQ(result.status, 0) << result.err;
  return Attached{parseEntities(result.out)};
}

Attached DiskImageToolsTest::attachAt(const std::filesystem::path& image, const std::string& mountFolder,
                                      const std::string& passphrase) {
  return attach(image, {"-mountpoint", (dir / mountFolder).string()}, passphrase);
}

// Leaves the status to the caller, unlike attach, because many tests expect a detach to be
// refused.
CommandResult DiskImageToolsTest::detach(const std::string& target, bool force) {
  std::vector<std::string> arguments{"detach", target};
  if (force) arguments.push_back("-force");
  return runTool("hdiutil", arguments);
}

// Resolves links in the given path before comparing, so a test may pass the path as create
// returned it.
std::optional<ListedImage> findListed(const std::filesystem::path& image) {
  for (auto& entry : listImages())
    if (entry.imagePath == std::filesystem::weakly_canonical(image).string()) return entry;
  return std::nullopt;
}

std::optional<ListedImage> DiskImageToolsTest::listed(const std::filesystem::path& image) { return findListed(image); }

}  // namespace kavri::diskimage::test
