#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/Log.hpp"
#include "RootSupport.hpp"
#include "SystemKit/ProcessRunner.hpp"
#include "SystemKit/SharedPaths.hpp"
#include "VolumeKit/DetachFallback.hpp"
#include "VolumeKit/ForcedEjectMarker.hpp"
#include "VolumeKit/ToolPaths.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;

class VolumeManagerRoot : public test::RealToolsTest {};

bool holdsPid(const std::vector<VolumeHolder>& holders, pid_t pid) {
  return std::any_of(holders.begin(), holders.end(), [&](const VolumeHolder& h) { return h.pid == pid; });
}

TEST_F(VolumeManagerRoot, CreateAttachFindHoldersDetach) {
  const fs::path bundle = makeDriveFolder("a");
  createImage(bundle, 512);
  const MountPoint mount = manager.attach(bundle, std::nullopt, passphrase, false);
  ASSERT_TRUE(mount.devNode.has_value());
  EXPECT_TRUE(fs::is_directory(mount.path));
  EXPECT_TRUE(fs::exists(mount.path / ".trackerignore"));
  test::writeText(mount.path / "note.txt", "kept");

  // The caller may pass the drive folder through a symbolic link.
  fs::create_directory_symlink(home->productFolder(), home->home() / "drives");
  const auto found = manager.isAttached(home->home() / "drives/a.kavri/container.sparsebundle");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, mount.path);
  EXPECT_EQ(mount.devNode->rfind(*found->devNode, 0), 0u) << "the whole disk of the volume's device";

  {
    test::HeldChild holder(test::keepsOpen(mount.path / "note.txt"));
    ASSERT_TRUE(holder.succeeded());
    EXPECT_TRUE(holdsPid(manager.holders(mount), holder.pid()));
  }
  EXPECT_TRUE(manager.holders(mount).empty());

  manager.detach(mount, false);
  EXPECT_EQ(manager.isAttached(bundle), std::nullopt);
  EXPECT_FALSE(fs::exists(mount.path / "note.txt"));

  const MountPoint again = manager.attach(bundle, home->home() / "mnt", passphrase, true);
  EXPECT_EQ(again.path, home->home() / "mnt");
  EXPECT_EQ(test::readText(again.path / "note.txt"), "kept");
  EXPECT_EQ(manager.checkAfterForcedEject(again), std::nullopt);
  manager.detach(again, false);
}

TEST_F(VolumeManagerRoot, WrongPassphraseIsUnwrapFailed) {
  const fs::path bundle = makeDriveFolder("b");
  createImage(bundle, 256);
  try {
    manager.attach(bundle, std::nullopt, SecureBytes::fromText("not it"), false);
    FAIL() << "attached with a wrong passphrase";
  } catch (const FenwardenError& e) {
    EXPECT_EQ(e, FenwardenError::unwrapFailed());
  }
  EXPECT_EQ(manager.isAttached(bundle), std::nullopt);
}

TEST_F(VolumeManagerRoot, BusyVolumeGivesUpThenForcedDetachEndsItsHolders) {
  std::mutex linesMutex;
  std::vector<std::string> lines;
  Log::setSinkForTesting([&](std::string_view category, std::string_view line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    if (category == "detach") lines.emplace_back(line);
  });
  const auto logged = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(linesMutex);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };

  const fs::path bundle = makeDriveFolder("c");
  createImage(bundle, 512);
  const MountPoint mount = manager.attach(bundle, std::nullopt, passphrase, false);
  const auto images = DetachFallback::parseImages(
      ProcessRunner::run(ToolPaths::current().hdiutil, {"info", "-plist"}).stdout);
  const auto ours = std::find_if(images.begin(), images.end(), [&](const ImageEntry& image) {
    return image.imagePath == SharedPaths::resolveSymlinks(bundle.string());
  });
  ASSERT_NE(ours, images.end());
  const std::int32_t helper = ours->helperPID.value();
  std::optional<test::HeldChild> holder;
  holder.emplace(test::keepsOpen(mount.path / "open.txt"));
  ASSERT_TRUE(holder->succeeded());

  // The tool refuses a normal detach of a busy volume.
  EXPECT_THROW(manager.detach(mount, false), FenwardenError);
  // The ladder's own unmount finds it busy too and gives up, touching no
  // process; that marks the detach as stuck.
  EXPECT_EQ(DetachFallback::hdiutilDetach(*mount.devNode, false, {MountedFS{mount.path.string(), mount.devNode}}, 0.0),
            std::nullopt);
  EXPECT_TRUE(logged("detach gave up (busy)"));
  EXPECT_EQ(::kill(helper, 0), 0);
  EXPECT_FALSE(ForcedEjectMarker::isSet());

  // Within the stuck window a forced detach would cut the helper off at once;
  // once the window has passed it goes to the tool, which ends what holds
  // the volume and then detaches it normally: the helper was never cut off,
  // so no check is owed.
  DetachFallback::stuck().mark(std::chrono::system_clock::now() - std::chrono::hours(1));
  manager.detach(mount, true);
  EXPECT_EQ(manager.isAttached(bundle), std::nullopt);
  EXPECT_FALSE(ForcedEjectMarker::isSet());
  holder.reset();
  Log::setSinkForTesting(nullptr);

  // A detach that did have to cut a helper off leaves the marker; the next
  // attach owes the volume one check, and only one.
  ForcedEjectMarker::set();
  const MountPoint next = manager.attach(bundle, std::nullopt, passphrase, false);
  EXPECT_EQ(manager.checkAfterForcedEject(next), true);
  EXPECT_FALSE(ForcedEjectMarker::isSet());
  EXPECT_EQ(manager.checkAfterForcedEject(next), std::nullopt);
  manager.detach(next, false);
}

}  // namespace
}  // namespace kavri
