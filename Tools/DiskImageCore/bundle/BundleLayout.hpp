// The sparse bundle on disk: a folder with "Info.plist" (band size and
// nominal size), "token" (the wrapped image key), "token-copy" (its second
// copy, checksummed: TokenCopies.hpp) and "bands", whose files hold one band
// each, named by band number in lower-case hexadecimal and created only when
// first written. Wrapper bundles carry the same entries (the copy once
// attached for writing), their bands being hard links into another bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace kavri::diskimage {

inline constexpr std::int64_t kDefaultBandSize = 8388608;
// Every size inside a bundle is a whole number of these; it is also the
// largest encryption unit the token may name.
inline constexpr std::int64_t kSizeGranule = 4096;
// What Info.plist may give: an image large enough for its partition table
// and file system, no larger than a petabyte, in bands of 1 MiB to 1 GiB.
inline constexpr std::int64_t kMinimumBundleSize = std::int64_t{128} << 20;
inline constexpr std::int64_t kMaximumBundleSize = std::int64_t{1} << 50;
inline constexpr std::int64_t kMinimumBandSize = std::int64_t{1} << 20;
inline constexpr std::int64_t kMaximumBandSize = std::int64_t{1} << 30;

struct BundleInfo {
  std::int64_t bandSize = kDefaultBandSize;
  std::int64_t size = 0;  // nominal size of the virtual disk in bytes

  std::int64_t bandCount() const { return bandSize <= 0 ? 0 : (size + bandSize - 1) / bandSize; }
  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// The XML property list with the keys every bundle of this format carries.
std::string encodeInfoPlist(const BundleInfo& info);
// Throws invalidImage, saying what is wrong, for anything but a dictionary
// with granule-aligned "band-size" and "size" within the limits above.
BundleInfo decodeInfoPlist(std::span<const std::uint8_t> bytes);

std::string bandName(std::uint64_t band);

struct BundlePaths {
  std::filesystem::path root;
  std::filesystem::path infoPlist() const { return root / "Info.plist"; }
  std::filesystem::path token() const { return root / "token"; }
  std::filesystem::path tokenCopy() const { return root / "token-copy"; }
  std::filesystem::path bands() const { return root / "bands"; }
  std::filesystem::path band(std::uint64_t n) const { return bands() / bandName(n); }
};

// Reads and checks a bundle's Info.plist; throws notFound or invalidImage.
BundleInfo readBundleInfo(const BundlePaths& bundle);

}  // namespace kavri::diskimage
