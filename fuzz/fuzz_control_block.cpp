// openControlBlock must answer every input with a record or unwrapFailed.
// The first byte picks the way in: the rest as a raw block (framing and length
// fields), or the rest sealed as the plaintext under the harness key, so that
// the field checks behind the authentication are reached as well. A record
// that opens must keep its invariants and survive a reseal.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/DecoyVault.hpp"
#include "FenwardenCore/FenwardenError.hpp"

namespace {

using namespace kavri;

constexpr std::string_view kVaultID = "6f1d2c3e-8a9b-4c5d-9e0f-1a2b3c4d5e6f";

const SecureBytes& harnessKey() {
  static const SecureBytes key(std::vector<std::uint8_t>(32, 0x42));
  return key;
}

std::vector<std::uint8_t> blockAround(std::span<const std::uint8_t> plaintext) {
  const auto box = Crypto::gcmSeal(harnessKey(), SecureBytes(plaintext), Crypto::utf8(kVaultID));
  std::vector<std::uint8_t> block(box.nonce);
  const auto length = static_cast<std::uint32_t>(box.ciphertextAndTag.size());
  for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<std::uint8_t>(length >> shift));
  block.insert(block.end(), box.ciphertextAndTag.begin(), box.ciphertextAndTag.end());
  if (block.size() < DecoyVault::controlBlockSize) block.resize(DecoyVault::controlBlockSize, 0);
  return block;
}

void checkOpened(const DecoyVault::Control& c) {
  if (c.tokenLength < 1 || c.tokenLength > 9999999) std::abort();
  if (c.bandCount() > DecoyVault::reservedBands) std::abort();
  for (std::int64_t i : c.bandIndices) {
    if (i < 0 || i > 0xFFFFFFFFLL) std::abort();
  }
  const auto variable = c.containerPassphrase.size() + 4 * c.bandIndices.size();
  if (variable > DecoyVault::controlBlockSize - 48) return;  // repaired text may outgrow the block
  const auto again = DecoyVault::sealControlBlock(c, harnessKey(), kVaultID);
  if (again.size() != DecoyVault::controlBlockSize) std::abort();
  if (!(DecoyVault::openControlBlock(again, harnessKey(), kVaultID) == c)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> block;
  if ((data[0] & 1) == 0) {
    block.assign(rest.begin(), rest.end());
  } else {
    if (rest.empty()) return 0;
    block = blockAround(rest);
  }
  try {
    checkOpened(DecoyVault::openControlBlock(block, harnessKey(), kVaultID));
  } catch (const FenwardenError& e) {
    if (!e.is(FenwardenError::Code::unwrapFailed)) std::abort();
  }
  return 0;
}
