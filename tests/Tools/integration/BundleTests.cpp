// What an attached image leaves in its bundle: only ciphertext, and for a
// wrapper bundle, changes in the very band files of the bundle it links to.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;

namespace {

// Looks at bundle files and process data from outside the mount, after the tools have written or
// while they run. fileContains searches raw bytes and serves both uses: on bands, token and
// Info.plist directly, and on /proc through visibleInProc. Where bands are examined, the image is
// detached first, so that what was written through the mount has reached them. The wrapper test
// shares bands between two bundles by hard links and attaches them in turn, not together. The
// thumbnail test stands apart and changes the environment for the length of one tool run.
bool fileContains(const std::filesystem::path& path, const std::string& needle) {
  const auto bytes = readAll(path);
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Scans every process's arguments and environment for the text.
bool visibleInProc(const std::string& secret) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    // Process folders have names of digits alone: 4321 is scanned, self and sys are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* file : {"cmdline", "environ"})
      if (fileContains(entry.path() / file, secret)) return true;
  }
  return false;
}

}  // namespace

TEST_F(DiskImageToolsTest, NoPlaintextReachesTheBundle) {
  const std::string marker = "KAVRI-AT-REST-MARKER-5f3c9a";
  const auto image = create("at-rest");
  const auto attached = attachAt(image, "mnt");
  // The marker has 27 bytes, so the loop stops after 155,345 copies, at 4,194,315 bytes. With
  // copies back to back, any 53 bytes of the text hold a whole marker, wherever a band cuts it.
  std::string text;
  while (text.size() < (4u << 20)) text += marker;
  // The marker is in the file name too, so that names are tested as well as contents.
  writeAll(dir / "mnt" / (marker + ".txt"), text);
  ASSERT_EQ(detach(attached.container()).status, 0);
  for (const auto& band : std::filesystem::directory_iterator(image / "bands"))
    EXPECT_FALSE(fileContains(band.path(), marker)) << band.path();
  EXPECT_FALSE(fileContains(image / "token", marker));
  EXPECT_FALSE(fileContains(image / "Info.plist", marker));
}

TEST_F(DiskImageToolsTest, PassphraseAppearsInNoProcessArgumentsOrEnvironment) {
  // The process id makes the passphrase this run's own, so text left by another run cannot match.
  const std::string passphrase = "secret-" + std::to_string(::getpid()) + "-b7e41d";
  std::atomic<bool> done{false};
  std::atomic<int> scans{0};
  // Needs no atomic: only the scanner writes it while running, and the read below comes after
  // join.
  bool seen = false;
  std::thread scanner([&] {
    while (!done) {
      seen = seen || visibleInProc(passphrase);
      ++scans;
    }
  });
  const auto image = create("hidden", passphrase);
  attachAt(image, "mnt", passphrase);
  // Set once create and attach have both returned, so the scanner runs alongside the two of them.
  done = true;
  scanner.join();
  // Without a finished scan, seen would be false merely because nobody had looked.
  EXPECT_GT(scans.load(), 0);
  EXPECT_FALSE(seen);
  // The helper, which lives on, neither.
  EXPECT_FALSE(visibleInProc(passphrase));
}

TEST_F(DiskImageToolsTest, WrapperBundleOfHardLinksWritesIntoTheHostsBandFiles) {
  const auto host = create("host");
  auto attached = attachAt(host, "mnt");
  writeAll(dir / "mnt" / "shared.txt", "from the host");
  ASSERT_EQ(detach(attached.container()).status, 0);

  const auto wrapper = dir / "wrapper.sparsebundle";
  std::filesystem::create_directories(wrapper / "bands");
  // Info.plist and token are copies, so the wrapper has the host's layout and opens with its
  // passphrase. The bands alone are shared.
  std::filesystem::copy_file(host / "Info.plist", wrapper / "Info.plist");
  std::filesystem::copy_file(host / "token", wrapper / "token");
  const auto before = bandHashes(host);
  std::map<std::string, ino_t> inodes;
  for (const auto& [name, hash] : before) {
    std::filesystem::create_hard_link(host / "bands" / name, wrapper / "bands" / name);
    struct stat status {};
    ::stat((host / "bands" / name).c_str(), &status);
    inodes[name] = status.st_ino;
  }

  attached = attachAt(wrapper, "mnt");
  EXPECT_EQ(readFileText(dir / "mnt" / "shared.txt"), "from the host");
  writeAll(dir / "mnt" / "shared.txt", "changed through the wrapper");
  writeFile(dir / "mnt" / "added.bin", 1 << 20, 9);
  ASSERT_EQ(detach(attached.container()).status, 0);

  std::size_t changed = 0;
  for (const auto& [name, hash] : before) {
    struct stat status {};
    ASSERT_EQ(::stat((host / "bands" / name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_ino, inodes[name]) << "band " << name << " was replaced, not written in place";
    if (sha256File(host / "bands" / name) != hash) ++changed;
  }
  // Had the wrapper's writes gone to fresh files under its own names, the host's bands would keep
  // their old hashes and the count would be 0.
  EXPECT_GT(changed, 0u);

  // Bands the wrapper had to create are its own; the host sees every write
  // that landed in the linked ones.
  std::filesystem::remove_all(wrapper);
  // Deleting the wrapper removed just its names for the linked bands; the host's names still hold
  // those files.
  attachAt(host, "mnt");
  EXPECT_EQ(readFileText(dir / "mnt" / "shared.txt"), "changed through the wrapper");
}

TEST_F(DiskImageToolsTest, ThumbnailCacheResetEmptiesTheCacheButKeepsItsFolders) {
  const auto cache = dir / "cache";
  std::filesystem::create_directories(cache / "thumbnails" / "normal");
  std::filesystem::create_directories(cache / "thumbnails" / "large");
  writeAll(cache / "thumbnails" / "normal" / "a.png", "png");
  writeAll(cache / "thumbnails" / "large" / "b.png", "png");
  const char* saved = std::getenv("XDG_CACHE_HOME");
  // Copied at once, because the setenv below may invalidate the pointer from getenv.
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const auto result = runTool("qlmanage", {"-r", "cache"});
  // Unset and empty are different states, so a variable that was not set is removed again instead
  // of being set to "".
  if (saved)
    ::setenv("XDG_CACHE_HOME", previous.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(cache / "thumbnails" / "normal" / "a.png"));
  EXPECT_FALSE(std::filesystem::exists(cache / "thumbnails" / "large" / "b.png"));
  EXPECT_TRUE(std::filesystem::is_directory(cache / "thumbnails" / "normal"));
}
