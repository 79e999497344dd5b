/*
 * Translates between a bundle's Info.plist and BundleInfo, and spells band numbers as names.
 * Reading runs from readBundleInfo through a size-capped file read into decodeInfoPlist, which
 * returns checked sizes or throws, so callers never get a zero or misaligned size.
 */
#include "DiskImageCore/BundleLayout.hpp"

#include <cstdio>

#include "DiskImageCore/DiskImageError.hpp"
#include "DiskImageCore/FileIO.hpp"
#include "DiskImageCore/Plist.hpp"

namespace kavri::diskimage {

std::string encodeInfoPlist(const BundleInfo& info) {
  return Plist::dict()
      .set("CFBundleInfoDictionaryVersion", "6.0")
      .set("band-size", info.bandSize)
      .set("bundle-backingstore-version", 1)
      .set("diskimage-bundle-type", "com.apple.diskimage.sparsebundle")
      .set("size", info.size)
      .toXml();
}

BundleInfo decodeInfoPlist(std::span<const std::uint8_t> bytes) {
  auto plist = Plist::parse(bytes);
  if (!plist || !plist->root().isDict()) throw DiskImageError(ErrorKind::invalidImage, "Info.plist is not a property list dictionary");
  const auto bandSize = plist->root().integerAt("band-size");
  const auto size = plist->root().integerAt("size");
  if (!bandSize || !size) throw DiskImageError(ErrorKind::invalidImage, "Info.plist lacks band-size or size");
  // Sizes beyond 2^62 cannot be a real disk and would overflow offsets.
  constexpr std::uint64_t limit = std::uint64_t{1} << 62;
  // The upper limit also keeps the casts to signed 64-bit below from changing a value.
  if (*bandSize == 0 || *size == 0 || *bandSize > limit || *size > limit || *bandSize % kSizeGranule != 0 ||
      *size % kSizeGranule != 0)
    throw DiskImageError(ErrorKind::invalidImage, "Info.plist holds an unusable band-size or size");
  return BundleInfo{static_cast<std::int64_t>(*bandSize), static_cast<std::int64_t>(*size)};
}

// Lower-case hex without prefix or padding, so band 26 becomes "1a". The longest result, 16 digits
// and the terminator, fits the buffer.
std::string bandName(std::uint64_t band) {
  char text[20];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(band));
  return text;
}

BundleInfo readBundleInfo(const BundlePaths& bundle) {
  // An absent file means there is no image here, while one over 1 MiB throws invalidImage from
  // readSmallFile.
  const auto bytes = readSmallFile(bundle.infoPlist(), 1 << 20);
  if (!bytes) throw DiskImageError(ErrorKind::notFound, "no image at " + bundle.root.string());
  return decodeInfoPlist(*bytes);
}

}  // namespace kavri::diskimage
