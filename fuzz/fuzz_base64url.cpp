// Base64URL.decode must answer every text with bytes or absent, and whatever it
// decodes must encode back to text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FenwardenCore/Base64URL.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = kavri::Base64URL::decode(text);
  if (decoded) {
    const auto again = kavri::Base64URL::decode(kavri::Base64URL::encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}
