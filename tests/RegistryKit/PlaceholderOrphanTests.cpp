// Which image at the placeholder's fixed mount point may be taken away: only
// one of our own wrapper folder, never the open decoy, a drive or another
// user's image.
#include <gtest/gtest.h>

#include <string>

#include "RegistryKit/PlaceholderOrphan.hpp"

using namespace kavri;

namespace {

std::string listing(const std::string& imagePath, const std::string& mountPoint) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>images</key><array>"
         "<dict><key>image-path</key><string>/home/u/drives/a.kavri/container.sparsebundle</string>"
         "<key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/loop3p1</string>"
         "<key>mount-point</key><string>/run/media/u/Work</string></dict></array></dict>"
         "<dict><key>image-path</key><string>" +
         imagePath +
         "</string><key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/loop4</string></dict>"
         "<dict><key>dev-entry</key><string>/dev/loop4p1</string><key>mount-point</key><string>" +
         mountPoint + "</string></dict></array></dict></array></dict></plist>\n";
}

std::optional<MountPoint> pick(const std::string& imagePath, const std::string& mountPoint,
                               std::optional<std::filesystem::path> keep = std::nullopt) {
  const std::string text = listing(imagePath, mountPoint);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return PlaceholderOrphan::pick(bytes, "/run/media/u/KAVRI", "/home/u/.cache/Kavri/.qm-mnt", keep);
}

TEST(PlaceholderOrphan, OnlyOurOwnLeftOverImageAtTheFixedPlaceIsTakenAway) {
  const std::string ours = "/home/u/.cache/Kavri/.qm-mnt/5C1E.sparsebundle";
  EXPECT_EQ(pick(ours, "/run/media/u/KAVRI"), (MountPoint{"/run/media/u/KAVRI", std::nullopt}));
  // Elsewhere than the fixed place: nothing to do there.
  EXPECT_FALSE(pick(ours, "/run/media/u/KAVRI 1"));
  // A drive the user unlocked, another user's image, a look-alike folder.
  EXPECT_FALSE(pick("/home/u/drives/b.kavri/container.sparsebundle", "/run/media/u/KAVRI"));
  EXPECT_FALSE(pick("/home/other/.cache/Kavri/.qm-mnt/5C1E.sparsebundle", "/run/media/u/KAVRI"));
  EXPECT_FALSE(pick("/home/u/.cache/Kavri/.qm-mnt-x/5C1E.sparsebundle", "/run/media/u/KAVRI"));
  EXPECT_FALSE(pick("/home/u/.cache/Kavri/.qm-mnt/../../x.sparsebundle", "/run/media/u/KAVRI"));
  // The decoy drive that is open now.
  EXPECT_FALSE(pick(ours, "/run/media/u/KAVRI", std::filesystem::path(ours)));
}

TEST(PlaceholderOrphan, AnUnreadableListingTakesNothingAway) {
  const std::string text = "not a listing";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_FALSE(PlaceholderOrphan::pick(bytes, "/run/media/u/KAVRI", "/home/u/.cache/Kavri/.qm-mnt", std::nullopt));
}

}  // namespace
