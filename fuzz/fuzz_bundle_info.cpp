// The root tools read a bundle's Info.plist, which any user can write.
// decodeInfoPlist must answer every input with sizes the tools can use or
// with invalidImage; any other exception, a crash or a hang is a fault. What
// it accepts must be whole, positive and granule-aligned, and must come back
// unchanged through the writer the tools create bundles with.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "DiskImageCore/bundle/BundleLayout.hpp"
#include "DiskImageCore/common/DiskImageError.hpp"

using namespace kavri::diskimage;

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const BundleInfo info = decodeInfoPlist(std::span(data, size));
    if (info.bandSize <= 0 || info.size <= 0 || info.bandSize % kSizeGranule != 0 || info.size % kSizeGranule != 0)
      std::abort();
    if (info.bandCount() < 1) std::abort();
    if (!(decodeInfoPlist(bytesOf(encodeInfoPlist(info))) == info)) std::abort();
  } catch (const DiskImageError& error) {
    if (error.kind() != ErrorKind::invalidImage) std::abort();
  }
  return 0;
}
