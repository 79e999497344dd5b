// Reads the word list that the build embeds from Resources/bip39-english.txt.
#include <cstddef>
#include <string_view>
#include <vector>

#include "FenwardenCore/Bip39.hpp"
#include "FenwardenCore/Fatal.hpp"

namespace kavri::detail {
extern const unsigned char kBip39EnglishFile[];
extern const std::size_t kBip39EnglishFileSize;
}  // namespace kavri::detail

namespace kavri::BIP39 {

namespace {
constexpr std::size_t kWordCount = 2048;

// Also refuses a blank line or a carriage return left before the line feed.
bool isLowerAsciiWord(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The words are views into the embedded array, not copies, so they remain valid for the life of
// the program.
std::vector<std::string_view> parseList() {
  const std::string_view file(reinterpret_cast<const char*>(detail::kBip39EnglishFile), detail::kBip39EnglishFileSize);
  std::vector<std::string_view> words;
  words.reserve(kWordCount);
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t end = file.find('\n', start);
    // Each word must end in a line feed, so after a complete last line start equals the file size
    // and the loop ends.
    if (end == std::string_view::npos) fatalError("BIP-39 word list: last line is not terminated");
    const std::string_view word = file.substr(start, end - start);
    if (!isLowerAsciiWord(word)) fatalError("BIP-39 word list: malformed line");
    words.push_back(word);
    start = end + 1;
  }
  // 2048 is 2 to the 11th, so any 11-bit index mnemonic() builds is within the list.
  if (words.size() != kWordCount) fatalError("BIP-39 word list must hold 2048 words");
  return words;
}
}  // namespace

const std::vector<std::string_view>& wordlist() {
  static const std::vector<std::string_view> words = parseList();
  return words;
}

}  // namespace kavri::BIP39
