/*
 * Packs an image key and its unit size into a frame of fixed length and unpacks it again, refusing
 * a frame whose length, magic or unit size does not fit.
 */
#include "DiskImageCore/helper/HelperProtocol.hpp"

#include <cstring>

#include "DiskImageCore/common/DiskImageError.hpp"

namespace kavri::diskimage::helperprotocol {

namespace {
constexpr std::uint8_t kMagic[4] = {'K', 'V', 'H', 'K'};
}

SecureBytes encodeKeyFrame(const ImageKey& key) {
  SecureBytes frame(static_cast<std::ptrdiff_t>(kKeyFrameLength));
  auto out = frame.mutableBytes();
  std::memcpy(out.data(), kMagic, 4);
  // Highest byte first: 4096 is written as 00 00 10 00.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(key.unitSize >> (24 - 8 * i));
  std::memcpy(out.data() + 8, key.key.bytes().data(), kImageKeyLength);
  return frame;
}

ImageKey decodeKeyFrame(const SecureBytes& frame) {
  const auto in = frame.bytes();
  // The length is compared first, so that the reads below stay inside the frame.
  if (in.size() != kKeyFrameLength || std::memcmp(in.data(), kMagic, 4) != 0)
    throw DiskImageError(ErrorKind::invalidImage, "malformed key frame");
  std::uint32_t unitSize = 0;
  for (int i = 0; i < 4; ++i) unitSize = (unitSize << 8) | in[4 + i];
  // The encoder does not check the size, so a wrong one shows up here.
  if (unitSize != 512 && unitSize != 4096) throw DiskImageError(ErrorKind::invalidImage, "malformed key frame");
  return ImageKey{SecureBytes(in.subspan(8)), unitSize};
}

}  // namespace kavri::diskimage::helperprotocol
