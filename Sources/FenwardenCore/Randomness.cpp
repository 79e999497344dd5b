#include "FenwardenCore/Randomness.hpp"

#include <openssl/rand.h>

#include <climits>

#include "FenwardenCore/Fatal.hpp"

namespace kavri::Randomness {

void fill(std::span<std::uint8_t> view) {
  std::size_t done = 0;
  while (done < view.size()) {
    const std::size_t chunk = std::min<std::size_t>(view.size() - done, INT_MAX);
    if (RAND_bytes(view.data() + done, static_cast<int>(chunk)) != 1) fatalError("random source failed");
    done += chunk;
  }
}

std::vector<std::uint8_t> bytes(std::ptrdiff_t count) {
  if (count < 0) fatalError("Randomness.bytes: negative count");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
  fill(out);
  return out;
}

}  // namespace kavri::Randomness
