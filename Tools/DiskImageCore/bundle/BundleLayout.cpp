/*
 * Turns a bundle's Info.plist into a BundleInfo and back, and gives band files their names.
 * Encoding writes the values as they are; the checks are all in decoding, which readBundleInfo
 * goes through, so code that takes a BundleInfo from there can rely on its limits.
 */
#include "DiskImageCore/bundle/BundleLayout.hpp"

#include <cstdio>

#include "DiskImageCore/common/DiskImageError.hpp"
#include "DiskImageCore/common/FileIO.hpp"
#include "FenwardenCore/ToolContract.hpp"
#include "SystemKit/PropertyList.hpp"

namespace kavri::diskimage {

namespace key = ToolContract::key;

std::string encodeInfoPlist(const BundleInfo& info) {
  return Plist::dict()
      .set(key::infoVersion, ToolContract::bundle::infoVersion)
      .set(key::bandSize, info.bandSize)
      .set(key::backingStoreVersion, ToolContract::bundle::backingStoreVersion)
      .set(key::bundleType, ToolContract::bundle::type)
      .set(key::bundleSize, info.size)
      .toXml();
}

BundleInfo decodeInfoPlist(std::span<const std::uint8_t> bytes) {
  auto plist = Plist::parse(bytes);
  if (!plist || !plist->root().isDict()) throw DiskImageError(ErrorKind::invalidImage, "Info.plist is not a property list dictionary");
  // Either value is empty when it cannot be had as an unsigned integer. A zero gets past this
  // check and the granule check, and is refused by the minimums below.
  const auto bandSize = plist->root()[key::bandSize].unsignedInteger();
  const auto size = plist->root()[key::bundleSize].unsignedInteger();
  if (!bandSize || !size) throw DiskImageError(ErrorKind::invalidImage, "Info.plist lacks band-size or size");
  // The limits are signed constants and the parsed values unsigned; converting the limits keeps
  // each comparison between unsigned numbers.
  const auto limit = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
  if (*bandSize % limit(kSizeGranule) != 0 || *size % limit(kSizeGranule) != 0)
    throw DiskImageError(ErrorKind::invalidImage, "Info.plist holds a band-size or size that is not a whole number of " +
                                                      std::to_string(kSizeGranule) + "-byte blocks");
  // Below the smallest image the partition table and file system need, the
  // attach would fail later with the partition tool's own words; a band
  // file per few blocks, or one past the whole disk, is no bundle this tool
  // writes; and beyond a petabyte nothing on this system can hold it.
  if (*size < limit(kMinimumBundleSize) || *size > limit(kMaximumBundleSize))
    throw DiskImageError(ErrorKind::invalidImage, "Info.plist gives an impossible size of " + std::to_string(*size) +
                                                      " bytes (an image holds " + std::to_string(kMinimumBundleSize) +
                                                      " to " + std::to_string(kMaximumBundleSize) + " bytes)");
  // The lower limit also keeps zero out, which matters because offsets are divided by the band
  // size to find their band.
  if (*bandSize < limit(kMinimumBandSize) || *bandSize > limit(kMaximumBandSize) || *bandSize > *size)
    throw DiskImageError(ErrorKind::invalidImage,
                         "Info.plist gives an impossible band-size of " + std::to_string(*bandSize) + " bytes (a band holds " +
                             std::to_string(kMinimumBandSize) + " to " + std::to_string(kMaximumBandSize) +
                             " bytes and no more than the image)");
  // The casts cannot overflow: by now the size is at most 2^50 and the band size at most 2^30.
  return BundleInfo{static_cast<std::int64_t>(*bandSize), static_cast<std::int64_t>(*size)};
}

// Band 26 becomes "1a", without prefix or leading zeros. A 64-bit number takes at most 16
// hexadecimal digits, so the text and its terminator fit in 20 bytes.
std::string bandName(std::uint64_t band) {
  char text[20];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(band));
  return text;
}

BundleInfo readBundleInfo(const BundlePaths& bundle) {
  // Reading is capped at 1 MiB; no result is reported as a missing image rather than an invalid
  // one.
  const auto bytes = readSmallFile(bundle.infoPlist(), 1 << 20);
  if (!bytes) throw DiskImageError(ErrorKind::notFound, "no image at " + bundle.root.string());
  return decodeInfoPlist(*bytes);
}

}  // namespace kavri::diskimage
