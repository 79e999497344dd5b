// The recovery phrase: the BIP-39 English mnemonic of 32 random bytes, whose
// entropy is the input key material of a drive's recovery-phrase unlocker.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenCore/SecureBytes.hpp"

namespace kavri::BIP39 {

// The 2048 words of the published English list, in its order ("abandon" to
// "zoo"), read once from the copy compiled into the program.
const std::vector<std::string_view>& wordlist();

struct Recovery {
  SecureBytes entropy;
  std::vector<std::string> words;
};

// 32 fresh random bytes and their 24 words.
Recovery generateRecovery();

// Entropy of 16, 20, 24, 28 or 32 bytes gives 12 to 24 words; any other length
// is a programming error and fatal.
std::vector<std::string> mnemonic(const SecureBytes& entropy);

// The entropy of a 12, 15, 18, 21 or 24 word phrase. Words are compared after
// lower-casing only: callers split and trim. Any wrong count, unknown word or
// checksum throws FenwardenError::invalidRecoveryPhrase, never saying which.
SecureBytes entropy(std::span<const std::string> words);

// The same for a phrase held as one secret: its words separated by ASCII
// spaces (the recovery prompt's form). The words are read in place; no copy
// of one is left outside the secret's own buffer.
SecureBytes entropy(const SecureBytes& phrase);

}  // namespace kavri::BIP39
