// The check of a typed password against a drive's decoy, the same work for a
// drive with a decoy and one without.
#include "FenwardenCore/DecoyVault.hpp"

namespace kavri::DecoyVault {

namespace {

// Shaped as every written block is, sealed under a random key that is wiped
// at once, so it opens for no password and takes as long to refuse one.
std::vector<std::uint8_t> standInBlock(std::string_view vaultID) {
  const SecureBytes key = SecureBytes::random(32);
  Control nothing{1, randomContainerPassphrase(), {1}};
  auto block = sealControlBlock(nothing, key, vaultID);
  key.zeroize();
  nothing.containerPassphrase.zeroize();
  return block;
}

}  // namespace

std::optional<SecureBytes> keyOpening(std::span<const SecureBytes> forms,
                                      std::optional<std::span<const std::uint8_t>> block, std::string_view vaultID,
                                      const KeyDerivation& derive) {
  std::vector<std::uint8_t> standIn;
  if (!block) {
    standIn = standInBlock(vaultID);
    block = standIn;
  }
  std::optional<SecureBytes> opening;
  for (const SecureBytes& form : forms) {
    SecureBytes key = derive(form, vaultID, pbkdf2Iterations);
    bool opens = false;
    try {
      openControlBlock(*block, key, vaultID).containerPassphrase.zeroize();
      opens = true;
    } catch (...) {
    }
    if (opens && !opening) {
      opening = std::move(key);
    } else {
      key.zeroize();
    }
  }
  return opening;
}

}  // namespace kavri::DecoyVault
