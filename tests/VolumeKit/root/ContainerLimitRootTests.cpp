/*
 * Checks on real disk images that ContainerLimit::enforce keeps a container's end at or below a
 * byte limit. One test passes the path of a detached image with its passphrase, the other the
 * device node of a mounted one. Both compare extents and then read a file back, so a resize that
 * damaged the file system would show.
 */
#include <gtest/gtest.h>

#include "RootSupport.hpp"
#include "VolumeKit/ContainerLimit.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1048576;

class ContainerLimitRoot : public test::RealToolsTest {};
// Also run as a desktop user (its user-route entry): without the
// administrator a mounted file system is not resized, a new empty one is.
class NewImageLimitRoot : public test::RealToolsTest {};

TEST_F(NewImageLimitRoot, NewImageEndsBeforeTheLimit) {
  const fs::path bundle = makeDriveFolder("new");
  createImage(bundle, 2048);
  ContainerLimit::enforce(bundle.string(), passphrase, 1024 * kMiB);
  EXPECT_EQ(manager.isAttached(bundle), std::nullopt) << "detached again";
  const MountPoint mount = manager.attach(bundle, std::nullopt, passphrase, false);
  const auto extent = ContainerLimit::extent(*mount.devNode);
  EXPECT_LE(extent.end(), 1024 * kMiB);
  // The lower bound matters too: a container cut far below the limit would pass the check above
  // but waste the drive's space.
  EXPECT_GT(extent.size, 900 * kMiB);
  test::writeText(mount.path / "still.txt", "works");
  EXPECT_EQ(test::readText(mount.path / "still.txt"), "works");
  manager.detach(mount, false);
}

TEST_F(ContainerLimitRoot, MountedImageShrinksInPlaceOrRefusesWhenFull) {
  const fs::path bundle = makeDriveFolder("mounted");
  createImage(bundle, 2048);
  const MountPoint mount = manager.attach(bundle, std::nullopt, passphrase, false);
  test::writeText(mount.path / "kept.txt", "kept across the resize");
  const auto before = ContainerLimit::extent(mount.path.string());
  EXPECT_EQ(ContainerLimit::extent(*mount.devNode), before);

  // The limit lies 4095 bytes past a whole number of MiB from the offset, so the container may
  // have to end a little below it. That is why the end is compared with "at most".
  const std::int64_t limit = before.offset + 768 * kMiB + 4095;
  const auto after = ContainerLimit::enforce(*mount.devNode, limit);
  EXPECT_LE(after.end(), limit);
  EXPECT_EQ(after.offset, before.offset);
  EXPECT_EQ(ContainerLimit::enforce(*mount.devNode, limit), after) << "a container that fits is left alone";
  EXPECT_EQ(test::readText(mount.path / "kept.txt"), "kept across the resize");

  try {
    // Two MiB cannot hold the file system, so a refusal is expected. Failures of other types are
    // not caught here and fail the test.
    ContainerLimit::enforce(*mount.devNode, before.offset + 2 * kMiB);
    FAIL() << "shrunk below its data";
  } catch (const ContainerLimit::Failure& failure) {
    EXPECT_EQ(failure.kind(), ContainerLimit::Failure::Kind::notEnoughSpace);
  }
  // A refused resize must leave the container exactly as the earlier one left it.
  EXPECT_EQ(ContainerLimit::extent(*mount.devNode), after);
  manager.detach(mount, false);
}

}  // namespace
}  // namespace kavri
