// Bundles that any user can write, made hostile or broken, attached by the
// tools that run as root: refused with an error that says what is wrong,
// nothing read or written outside the bundle, nothing left hanging.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "ToolHarness.hpp"

using namespace kavri::diskimage;
using namespace kavri::diskimage::test;
using namespace std::chrono_literals;

namespace {

// attach -nomount, bounded: a helper held up by the bundle is killed.
CommandResult attachBounded(const std::filesystem::path& image, const std::vector<std::string>& options = {}) {
  std::vector<std::string> arguments{"attach", "-stdinpass", "-plist", "-nomount"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(image.string());
  const auto result = runToolWithin("hdiutil", arguments, std::string("pass-word"), 60s, [&] {
    killHelpersOf(image);
    // A reader blocked on a FIFO gets its end of file once a writer came and went.
    for (const char* name : {"Info.plist", "token"})
      if (const int fd = ::open((image / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  });
  if (!result) {
    ADD_FAILURE() << "the attach hung on " << image;
    return CommandResult{};
  }
  return *result;
}

void expectRefusal(const CommandResult& result, const std::string& said) {
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find(said), std::string::npos) << "expected \"" << said << "\" in: " << result.err;
}

}  // namespace

TEST_F(DiskImageToolsTest, BandsThatAreLinksFifosOrFoldersAreRefusedNamingTheBand) {
  const auto image = create("hostile");
  const auto bands = std::filesystem::weakly_canonical(image) / "bands";
  const auto scratch = dir / "scratch.bin";
  writeFile(scratch, 1 << 20, 11);
  const auto scratchHash = sha256File(scratch);
  // Band 0 holds the partition table: every attach reads it first.
  std::filesystem::rename(bands / "0", bands / "0.kept");
  const auto fifo = [](const auto& band) { ASSERT_EQ(::mkfifo(band.c_str(), 0600), 0); };
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::vector<std::string> options;
  } cases[] = {
      {"a symbolic link", [&](const auto& band) { std::filesystem::create_symlink(scratch, band); }, {}},
      {"a FIFO", fifo, {}},
      // Opened for reading only, a FIFO without a writer blocks its opener.
      {"a FIFO", fifo, {"-readonly"}},
      {"a folder", [](const auto& band) { std::filesystem::create_directory(band); }, {}},
  };
  for (const auto& entry : cases) {
    entry.make(bands / "0");
    expectRefusal(attachBounded(image, entry.options), "the band " + (bands / "0").string() + " is " + entry.what);
    EXPECT_FALSE(listed(image)) << entry.what;
    EXPECT_EQ(toolsInUninterruptibleSleep(), std::vector<long>{}) << entry.what;
    std::filesystem::remove(bands / "0");
  }
  EXPECT_EQ(sha256File(scratch), scratchHash);

  // A hard link is a band like any other (wrapper bundles are made of them).
  std::filesystem::create_hard_link(bands / "0.kept", bands / "0");
  const auto attached = attachBounded(image);
  EXPECT_EQ(attached.status, 0) << attached.err;
  EXPECT_TRUE(listed(image));
}

TEST_F(DiskImageToolsTest, BrokenBundlesAreRefusedAtAttachSayingWhatIsWrong) {
  const auto image = create("broken");
  const auto root = std::filesystem::weakly_canonical(image);
  const auto info = readAll(root / "Info.plist");
  const auto token = readAll(root / "token");
  const auto put = [](const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
  };
  const auto plist = [](const std::string& bandSize, const std::string& size) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>band-size</key><integer>" + bandSize +
           "</integer><key>size</key><integer>" + size + "</integer></dict></plist>";
  };
  const struct {
    const char* what;
    std::function<void()> breakIt;
    std::string said;
  } cases[] = {
      {"no bands folder", [&] { std::filesystem::rename(root / "bands", root / "moved"); },
       "the image has no bands folder at " + (root / "bands").string()},
      {"bands folder is a link",
       [&] {
         std::filesystem::rename(root / "bands", root / "moved");
         std::filesystem::create_directory_symlink(root / "moved", root / "bands");
       },
       "the bands folder " + (root / "bands").string() + " is a symbolic link"},
      {"tiny size", [&] { writeAll(root / "Info.plist", plist("8388608", "1048576")); },
       "Info.plist gives an impossible size of 1048576 bytes"},
      {"huge size", [&] { writeAll(root / "Info.plist", plist("8388608", "4611686018427387904")); },
       "Info.plist gives an impossible size"},
      {"tiny bands", [&] { writeAll(root / "Info.plist", plist("4096", "536870912")); },
       "Info.plist gives an impossible band-size of 4096 bytes"},
      {"band past the disk", [&] { writeAll(root / "Info.plist", plist("1073741824", "536870912")); },
       "Info.plist gives an impossible band-size"},
      {"Info.plist is a FIFO",
       [&] {
         std::filesystem::remove(root / "Info.plist");
         ASSERT_EQ(::mkfifo((root / "Info.plist").c_str(), 0600), 0);
       },
       (root / "Info.plist").string() + " is not a regular file"},
      {"token is a FIFO",
       [&] {
         std::filesystem::remove(root / "token");
         ASSERT_EQ(::mkfifo((root / "token").c_str(), 0600), 0);
       },
       (root / "token").string() + " is not a regular file"},
      {"scrypt parameters OpenSSL refuses",
       [&] {
         auto changed = token;
         changed[17] = 20;  // N = 2^20 with r = 1: OpenSSL wants N below 2^(16 r)
         changed[18] = changed[19] = changed[20] = 0;
         changed[21] = 1;
         put(root / "token", changed);
         // As a bundle from before the token's copy: none to fall back on.
         std::filesystem::remove(root / "token-copy");
       },
       "the image token's key-derivation parameters cannot be used (scrypt N=2^20, r=1, p=1)"},
  };
  for (const auto& entry : cases) {
    entry.breakIt();
    expectRefusal(attachBounded(image), entry.said);
    EXPECT_FALSE(listed(image)) << entry.what;
    // Undo, so that each case breaks one thing only.
    if (std::filesystem::is_symlink(root / "bands")) std::filesystem::remove(root / "bands");
    if (std::filesystem::exists(root / "moved")) std::filesystem::rename(root / "moved", root / "bands");
    for (const char* name : {"Info.plist", "token"}) std::filesystem::remove(root / name);
    put(root / "Info.plist", info);
    put(root / "token", token);
  }
  EXPECT_EQ(attachBounded(image).status, 0);
}
