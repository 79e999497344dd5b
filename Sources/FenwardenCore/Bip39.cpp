/*
 * Converts between entropy and recovery words by treating both as one string of bits, highest bit
 * first: the entropy, then a checksum taken from the start of its SHA-256 hash. Each run of 11
 * bits is an index into the word list. Both public entropy() overloads only split their input into
 * views and leave the counting, lookup and checksum test to entropyOfWords, which reverses what
 * mnemonic does.
 */
#include "FenwardenCore/Bip39.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "FenwardenCore/Crypto.hpp"
#include "FenwardenCore/Fatal.hpp"
#include "FenwardenCore/FenwardenError.hpp"

namespace kavri::BIP39 {

namespace {

constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kRecoveryEntropyBytes = 32;

// Reverse of wordlist(), built once on first use. Its keys are views of the list's own words, so
// they stay valid as long as the map does.
const std::unordered_map<std::string_view, std::uint16_t>& indexOfWord() {
  static const auto index = [] {
    std::unordered_map<std::string_view, std::uint16_t> map;
    map.reserve(2048);
    const auto& words = wordlist();
    for (std::size_t i = 0; i < words.size(); ++i) map.emplace(words[i], static_cast<std::uint16_t>(i));
    return map;
  }();
  return index;
}

// Bit 0 is the highest bit of byte 0, the order setBit uses too; the two must agree or a phrase
// would not read back to its entropy.
bool bitAt(std::span<const std::uint8_t> bytes, std::size_t bit) {
  return ((bytes[bit / 8] >> (7 - bit % 8)) & 1U) != 0;
}

void setBit(std::span<std::uint8_t> bytes, std::size_t bit) {
  bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | (0x80U >> (bit % 8)));
}

// The longest word of the list.
constexpr std::size_t kLongestWord = 8;

// A word lower-cased into a small buffer the caller wipes; the length, or
// none when the word cannot be in the list.
//
// Full Unicode lower-casing, as far as it can matter here: every listed word
// is lower-case ASCII, and the only character outside ASCII whose lower-case
// form is ASCII is U+212A KELVIN SIGN ("k"). Any other non-ASCII character
// stays non-ASCII, so the word cannot be in the list and is refused at once.
std::optional<std::size_t> lowerCased(std::string_view word, std::array<char, kLongestWord>& out) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::size_t length = 0;
  for (std::size_t i = 0; i < word.size();) {
    // Tested before each write, so a ninth letter ends the search instead of overrunning the
    // buffer. The limit counts letters written, not bytes read: a Kelvin sign takes three bytes
    // but fills one place.
    if (length == out.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(word[i]);
    if (c < 0x80) {
      out[length++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
    } else if (word.substr(i, kKelvin.size()) == kKelvin) {
      out[length++] = 'k';
      i += kKelvin.size();
    } else {
      return std::nullopt;
    }
  }
  return length;
}

std::optional<std::uint16_t> indexOf(std::string_view word) {
  std::array<char, kLongestWord> lowered{};
  const auto length = lowerCased(word, lowered);
  std::optional<std::uint16_t> index;
  if (length) {
    const auto found = indexOfWord().find(std::string_view(lowered.data(), *length));
    if (found != indexOfWord().end()) index = found->second;
  }
  // Reached on a refused word as well, since lowerCased may have written part of it before giving
  // up.
  secureWipe(lowered.data(), lowered.size());
  return index;
}

SecureBytes entropyOfWords(std::span<const std::string_view> words) {
  const std::size_t count = words.size();
  if (count < 12 || count > 24 || count % 3 != 0) throw FenwardenError::invalidRecoveryPhrase();

  const std::size_t totalBits = count * kBitsPerWord;
  // One bit in 33 is checksum: 24 words give 264 bits, 8 of checksum and 32 bytes of entropy; 12
  // words give 132 bits, 4 of checksum and 16 bytes.
  const std::size_t checksumBits = totalBits / 33;
  const std::size_t entropyBytes = (totalBits - checksumBits) / 8;

  SecureBytes bits(static_cast<std::ptrdiff_t>((totalBits + 7) / 8));
  auto buf = bits.mutableBytes();
  // setBit can only turn bits on, so the buffer has to start at zero.
  std::fill(buf.begin(), buf.end(), std::uint8_t{0});
  for (std::size_t w = 0; w < count; ++w) {
    const auto index = indexOf(words[w]);
    if (!index) throw FenwardenError::invalidRecoveryPhrase();
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      if ((*index >> (kBitsPerWord - 1 - b)) & 1U) setBit(buf, w * kBitsPerWord + b);
    }
  }

  Crypto::Digest hash = Crypto::sha256(buf.first(entropyBytes));
  // The checksum sits in the high bits of the byte after the entropy. For 12 words the shift is 4,
  // so only the upper halves of the two bytes are compared; for 24 words it is 0 and whole bytes
  // are.
  const unsigned shift = static_cast<unsigned>(8 - checksumBits);
  const bool checksumOK = (buf[entropyBytes] >> shift) == (hash[0] >> shift);
  secureWipe(hash.data(), hash.size());
  if (!checksumOK) throw FenwardenError::invalidRecoveryPhrase();
  return SecureBytes(buf.first(entropyBytes));
}

}  // namespace

Recovery generateRecovery() {
  SecureBytes entropy = SecureBytes::random(static_cast<std::ptrdiff_t>(kRecoveryEntropyBytes));
  // The words are made before the entropy is moved into the result; afterwards there would be
  // nothing left to read.
  auto words = mnemonic(entropy);
  return Recovery{std::move(entropy), std::move(words)};
}

std::vector<std::string> mnemonic(const SecureBytes& entropy) {
  const std::size_t len = entropy.size();
  if (len < 16 || len > 32 || len % 4 != 0) fatalError("BIP-39 entropy must be 16, 20, 24, 28 or 32 bytes");

  // The entropy followed by the first byte of its hash, of which the first
  // len/4 bits are the checksum.
  SecureBytes bits(static_cast<std::ptrdiff_t>(len + 1));
  auto buf = bits.mutableBytes();
  std::copy(entropy.bytes().begin(), entropy.bytes().end(), buf.begin());
  Crypto::Digest hash = Crypto::sha256(entropy.bytes());
  buf[len] = hash[0];
  secureWipe(hash.data(), hash.size());

  // Always a whole number for the accepted lengths: 16 bytes give (128 + 4) / 11 = 12 words, and
  // the last four bits of the hash byte go unread.
  const std::size_t wordCount = (len * 8 + len / 4) / kBitsPerWord;
  const auto& list = wordlist();
  std::vector<std::string> words;
  words.reserve(wordCount);
  for (std::size_t w = 0; w < wordCount; ++w) {
    std::size_t index = 0;
    for (std::size_t b = 0; b < kBitsPerWord; ++b) index = (index << 1) | (bitAt(buf, w * kBitsPerWord + b) ? 1 : 0);
    words.emplace_back(list[index]);
  }
  return words;
}

SecureBytes entropy(std::span<const std::string> words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return entropyOfWords(views);
}

SecureBytes entropy(const SecureBytes& phrase) {
  const auto bytes = phrase.bytes();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    // With no further space, find gives npos and min turns that into the end of the text, so the
    // last word is taken and the next start lies past the end. Doubled, leading or trailing spaces
    // give empty pieces, which are skipped.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entropyOfWords(words);
}

}  // namespace kavri::BIP39
