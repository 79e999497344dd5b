// These values must not change: they are how every existing image's bytes
// are laid out. A change here means old images no longer open.
#include <gtest/gtest.h>
#include "DiskImageCore/bundle/XtsCipher.hpp"
#include "ToolTestSupport.hpp"

using namespace kavri;
using namespace kavri::diskimage;


TEST(DiskImageFormatPin, UnitCiphertextDependsOnlyOnKeyUnitNumberAndData) {
  std::vector<std::uint8_t> keyBytes(64);
  for (int i = 0; i < 64; ++i) keyBytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 3 + 1);
  XtsCipher cipher(SecureBytes(keyBytes), 4096);
  std::vector<std::uint8_t> plain(3 * 4096);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 251);
  std::vector<std::uint8_t> sealed(plain.size());
  // Units 0x0102030405 to 0x0102030407: the tweak is the little-endian unit number.
  cipher.encrypt(0x0102030405, plain.data(), sealed.data(), 3);
  // Reproduced outside this code: AES-256-XTS per 4096-byte unit, each unit
  // with its number as a 16-byte little-endian tweak.
  EXPECT_EQ(test::sha256Hex(sealed), "dac773b4976b68df142e43ab0ca4677e3cd68efd2839ce99050a35bb84462093");
  std::vector<std::uint8_t> back(plain.size());
  cipher.decrypt(0x0102030405, sealed.data(), back.data(), 3);
  EXPECT_EQ(back, plain);
}
