// The check after a forced eject as a desktop user meets it on the disk
// service route: the user's own tools check their unmounted container (in
// the helper's container file, which no other user can read) and find
// damage done to it; a mounted one they cannot check, and say so instead of
// reporting damage. Run through scripts/user-route-services.sh, as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "DiskImageCore/attach/Attachments.hpp"
#include "DiskImageCore/common/Command.hpp"
#include "DiskImageCore/listing/ImageListing.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "SystemKit/PropertyList.hpp"
#include "Tools/ToolTestSupport.hpp"
#include "Tools/userroute/RouteSupport.hpp"

namespace kavri::diskimage {
namespace {

using test::runAs;
using test::User;

const std::string kPassphrase = "pass-word";

// A tool's answer carried back from the user's process: status, the length
// of standard output, standard output, standard error.
std::string encode(const CommandResult& result) {
  return std::to_string(result.status) + "\n" + std::to_string(result.out.size()) + "\n" + result.out + result.err;
}

CommandResult decode(const std::string& text) {
  CommandResult result;
  const auto first = text.find('\n');
  const auto second = text.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) return CommandResult{-1, {}, text};
  result.status = std::stoi(text.substr(0, first));
  const auto outLength = std::stoul(text.substr(first + 1, second - first - 1));
  result.out = text.substr(second + 1, outLength);
  result.err = text.substr(second + 1 + outLength);
  return result;
}

// The errno of opening the file for reading, 0 when it opened.
int openError(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

class UnmountedCheckAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = test::routeMissing()) GTEST_SKIP() << why;
    auto users = test::ownerAndOther();
    ASSERT_TRUE(users) << "the harness's scratch users are missing";
    std::tie(owner_, other_) = *users;
    const std::filesystem::path scratch = std::getenv("KAVRI_SCRATCH_DIR");
    folder_ = scratch / "unmounted-check";
    runtime_ = scratch / "unmounted-check-runtime";
    for (const auto& [path, mode] : {std::pair{folder_, 0755}, std::pair{runtime_, 0700}}) {
      std::filesystem::create_directories(path);
      ASSERT_EQ(::chown(path.c_str(), owner_.uid, owner_.gid), 0);
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    }
    bundle_ = folder_ / "drive.sparsebundle";
  }

  // Runs a built tool as the owner, in the run-time folder a desktop
  // session gives them.
  CommandResult asOwner(const std::string& tool, const std::vector<std::string>& arguments, bool passphrase = false) {
    const auto runtime = runtime_;
    const auto outcome = runAs(owner_, [=] {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      const auto path = std::string(KAVRI_LIBEXEC_BUILD_DIR) + "/" + tool;
      if (!passphrase) return encode(runCommand(path, arguments));
      const auto input = std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size());
      return encode(runCommand(path, arguments, input));
    });
    if (!outcome.ok) return CommandResult{-1, {}, outcome.text};
    return decode(outcome.text);
  }

  // The image's devices from an attach's property list: whole disk, container.
  static std::pair<std::string, std::string> devicesOf(const CommandResult& attached) {
    std::pair<std::string, std::string> out;
    const auto plist = Plist::parse(attached.out);
    const auto entities = plist ? plist->root()["system-entities"].asArray() : std::nullopt;
    for (std::size_t i = 0; entities && i < entities->count(); ++i) {
      const auto hint = entities->item(i)["content-hint"].string().value_or("");
      const auto device = entities->item(i)["dev-entry"].string().value_or("");
      if (hint == ToolContract::hint::wholeDisk) out.first = device;
      if (hint == ToolContract::hint::container) out.second = device;
    }
    return out;
  }

  User owner_;
  User other_;
  std::filesystem::path folder_;
  std::filesystem::path runtime_;
  std::filesystem::path bundle_;
};

TEST_F(UnmountedCheckAsUser, TheUserChecksTheirUnmountedContainerFindsDamageAndNeverCallsAnUncheckedOneDamaged) {
  const auto bundle = bundle_.string();
  const auto created = asOwner("hdiutil",
                               {"create", "-type", "SPARSEBUNDLE", "-encryption", "AES-256", "-fs", "APFS", "-stdinpass",
                                "-randompass", "-volname", "KVRCHECK", "-size", "256m", bundle},
                               true);
  ASSERT_EQ(created.status, 0) << created.err;

  // As the app does after a forced eject: attached unmounted and checked,
  // then mounted by a second attach, which finds the image attached.
  auto attached = asOwner("hdiutil", {"attach", "-stdinpass", "-plist", "-noautoopen", "-nomount", bundle}, true);
  ASSERT_EQ(attached.status, 0) << attached.err;
  const auto [wholeDisk, container] = devicesOf(attached);
  ASSERT_FALSE(container.empty()) << attached.out;
  const auto sound = asOwner("fsck_apfs", {"-n", container});
  EXPECT_EQ(sound.status, ToolContract::status::success) << sound.out << sound.err;
  const auto mounted = asOwner("hdiutil", {"attach", "-stdinpass", "-plist", "-noautoopen", bundle}, true);
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_EQ(devicesOf(mounted).second, container);
  EXPECT_NE(mounted.out.find("<key>mount-point</key>"), std::string::npos) << mounted.out;

  // Mounted, nothing the user may run can check it: that is said, and it is
  // not the status of damage.
  const auto live = asOwner("fsck_apfs", {"-n", "-l", container});
  EXPECT_NE(live.status, ToolContract::status::success) << live.out << live.err;
  EXPECT_NE(live.status, ToolContract::status::damaged) << live.out << live.err;
  ASSERT_EQ(asOwner("hdiutil", {"detach", wholeDisk}).status, 0);
  attached = asOwner("hdiutil", {"attach", "-stdinpass", "-plist", "-noautoopen", "-nomount", bundle}, true);
  ASSERT_EQ(attached.status, 0) << attached.err;
  const auto [againDisk, againContainer] = devicesOf(attached);
  ASSERT_FALSE(againContainer.empty()) << attached.out;

  // The container file is the owner's alone: the other user is kept out
  // by the run-time folder and, with that opened up, by the helper's file
  // system itself.
  const auto record = runAs(owner_, [runtime = runtime_, container = againContainer] {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto found = findRecord(container);
    if (!found) throw std::runtime_error("no attachment has " + container);
    return folderOf(found->id).containerFile().string();
  });
  ASSERT_TRUE(record.ok) << record.text;
  const std::filesystem::path view = record.text;
  const auto byOther = [&] { return runAs(other_, [view] { return std::to_string(openError(view)); }); };
  auto refused = byOther();
  EXPECT_TRUE(refused.ok && refused.text != "0") << refused.text;
  std::vector<std::pair<std::filesystem::path, std::filesystem::perms>> opened;
  for (auto at = view.parent_path().parent_path(); at != runtime_.parent_path(); at = at.parent_path()) {
    opened.emplace_back(at, std::filesystem::status(at).permissions());
    std::filesystem::permissions(at, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  }
  refused = byOther();
  EXPECT_TRUE(refused.ok && refused.text == std::to_string(EACCES)) << refused.text;
  for (const auto& [at, permissions] : opened) std::filesystem::permissions(at, permissions);

  // Damage written under the unmounted file system, as root may through
  // the loop device, is found.
  ASSERT_GT(test::damageRootTree(againContainer), 0);
  const auto damaged = asOwner("fsck_apfs", {"-n", againContainer});
  EXPECT_EQ(damaged.status, ToolContract::status::damaged) << damaged.out << damaged.err;

  const auto detached = asOwner("hdiutil", {"detach", againDisk, "-force"});
  EXPECT_EQ(detached.status, 0) << detached.err;
}

}  // namespace
}  // namespace kavri::diskimage
