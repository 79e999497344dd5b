// The header reader must answer every input with a header or with one of its
// two errors (headerCorrupt, not recoverable, or unsupportedHeaderVersion);
// any other exception, a crash or a hang is a fault. A header that reads must
// write and read back unchanged, and so must any JSON document.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "FenwardenCore/FenwardenError.hpp"
#include "FenwardenCore/HeaderBytes.hpp"
#include "FenwardenCore/JSONText.hpp"

using namespace kavri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const Header header = HeaderBytes::deserialize(bytes);
    if (!(HeaderBytes::deserialize(HeaderBytes::serialize(header)) == header)) std::abort();
  } catch (const FenwardenError& error) {
    const bool expected = (error.is(FenwardenError::Code::headerCorrupt) && !error.recoverable()) ||
                          (error.is(FenwardenError::Code::unsupportedHeaderVersion) && error.version() > 1);
    if (!expected) std::abort();
  }

  try {
    const JSONValue tree = JSONText::read(bytes);
    if (!(JSONText::read(JSONText::write(tree)) == tree)) std::abort();
  } catch (const JSONError&) {
  }
  return 0;
}
